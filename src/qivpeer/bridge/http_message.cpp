/*
 * Looks up and edits header fields, fills in answers and collects request bodies. Name lookups
 * compare through equalsIgnoreCase along a plain list. writeError and writeJson only fill the
 * Response; the server sends it after the handler returns.
 */
#include "qivpeer/bridge/http_message.h"

#include <algorithm>

namespace qiv::bridge {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    // Without a comma this takes all that is left. Parts must match whole: "close" is found in
    // "keep-alive, Close" but not in "closed".
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (equalsIgnoreCase(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void Headers::set(std::string_view name, std::string value) {
  // The new field goes to the end of the order. `name` must not view a field of this object, since
  // removal would destroy its text.
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

// The view holds only until the fields change. An empty value looks like an absent field here;
// has() tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::has(std::string_view name) const { return count(name) > 0; }

size_t Headers::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalsIgnoreCase(f.first, name); }));
}

void writeError(Response& res, int status, std::string_view message) {
  // A length set for an earlier body would not match the message written below.
  res.headers.remove("Content-Length");
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body = std::string(message) + "\n";
}

void writeJson(Response& res, std::string body) {
  res.headers.set("Content-Type", "application/json");
  res.headers.set("Cache-Control", "no-store");
  res.status = 200;
  res.body = std::move(body);
}

p2p::Task<p2p::Result<p2p::Bytes>> readBody(const Request& req, size_t limit) {
  p2p::Bytes out;
  if (!req.body) co_return out;
  // One byte past the limit tells a body of exactly `limit` bytes from a
  // longer one without reading any further.
  std::vector<uint8_t> buf(std::min<size_t>(limit + 1, 16 * 1024));
  for (;;) {
    // `out` holds at most `limit` bytes here, so room is at least 1 and a read of 0 can only mean
    // the end. With a limit of 10, a body of 10 bytes leaves room for 1 more. `limit` must be
    // below SIZE_MAX, or the sum wraps to 0.
    size_t room = limit + 1 - out.size();
    auto n = co_await req.body->read(std::span<uint8_t>(buf.data(), std::min(room, buf.size())));
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (out.size() > limit) {
      // Makes the server close the connection after the answer instead of skipping the rest to
      // reuse it.
      req.body->refuseRest();
      co_return p2p::fail("http: request body too large");
    }
  }
}

}  // namespace qiv::bridge
