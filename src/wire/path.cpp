/*
 * Decides whether a request target is one of the few chain reads allowed. Path checks length and
 * raw bytes, splits at the first "?", and for block reads hands the query to blockQuery, whose
 * decoded values then go through decimal for their ranges. A refusal at one step ends the check,
 * and nothing is rewritten: the decoded strings serve the decision alone.
 */
#include "wire/path.h"

#include <optional>
#include <string>

namespace qiv::wire {

namespace {

// Without the cast, bytes from 0x80 up would be negative where char is signed, and would count as
// control characters.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query name or value: "+" is a blank, %XX a byte.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // An escape needs three characters from here on: "%4" at the end leaves two and is refused.
      // As i is below the size, the subtraction cannot wrap.
      if (s.size() - i < 3) return std::nullopt;
      const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Decimal digits only, at most `max`.
std::optional<uint64_t> decimal(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, so v never passes `max` or wraps. With max 16 and v 1, digit 6
    // passes (10 > 10 is false) and 7 fails (10 > 9). `max - d` needs a max of at least 9, which
    // both callers give.
    if (v > max / 10 || v * 10 > max - d) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The two values of a /blocks query, when it holds exactly "start" and
// "limit" once each and nothing else.
struct BlockRange {
  std::string start, limit;
};

std::optional<BlockRange> blockQuery(std::string_view query) {
  std::optional<std::string> start, limit;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop after this piece.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) return std::nullopt;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    auto name = formDecode(piece.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    // Any third name, or a second value of either, is refused at once.
    std::optional<std::string>* slot = *name == "start" ? &start : *name == "limit" ? &limit : nullptr;
    if (slot == nullptr || slot->has_value()) return std::nullopt;
    *slot = std::move(*value);
  }
  if (!start || !limit) return std::nullopt;
  return BlockRange{std::move(*start), std::move(*limit)};
}

}  // namespace

bool Path(std::string_view s) {
  if (s.size() > maxPathBytes || s.empty() || s[0] != '/') return false;
  // Looks at the raw bytes only. An escaped control character such as %00 passes here, but then
  // fails as an unknown name or a non-digit.
  for (char c : s) {
    if (isControl(c)) return false;
  }
  const size_t mark = s.find('?');
  const std::string_view path = s.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : s.substr(mark + 1);
  if (path.find('%') != std::string_view::npos) return false;
  if (path == "/health" || path == "/mempool") return query.empty();
  if (path != "/blocks") return false;
  const auto range = blockQuery(query);
  if (!range) return false;
  // Digits are checked after decoding, so "limit=%31%36" counts as 16, while "limit=+5" starts
  // with a blank and is refused.
  const auto start = decimal(range->start, maxBlockStart);
  const auto limit = decimal(range->limit, maxBlockLimit);
  return start && limit && *limit >= 1;
}

}  // namespace qiv::wire
