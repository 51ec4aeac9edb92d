#include "json/reader.h"

#include <array>

#include "json/utf8.h"

namespace qiv::json {

using p2p::Error;
using p2p::Fail;
using p2p::Result;
using p2p::Status;

namespace {

constexpr std::string_view syntaxId = "json.syntax";
constexpr std::string_view typeId = "json.type";

Error typeError(std::string_view what) { return Error(typeId, "json: " + std::string(what)); }

// Bytes that stand for themselves inside a string: everything but the quote,
// the backslash and control characters. Bytes of 0x80 and above are let
// through unchecked; decodeString replaces the ill-formed ones.
constexpr std::array<bool, 256> plainStringBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of four hex digits at s[i..i+4), or -1.
int hex4(std::string_view s, size_t i) {
  if (s.size() - i < 4) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = hexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// A cursor over one document. Scanning functions return false and record
// the first fault; the error text is only built when a caller asks for it,
// so valid() allocates nothing but its depth stack.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void advance() { ++pos_; }
  std::string_view slice(size_t from) const { return s_.substr(from, pos_ - from); }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  bool fail(const char* why) {
    fault_ = why;
    faultAt_ = pos_;
    return false;
  }
  Error error() const {
    return Error(syntaxId, "json: " + std::string(fault_) + " at offset " + std::to_string(faultAt_));
  }

  bool expect(char c, const char* why) {
    if (atEnd() || peek() != c) return fail(atEnd() ? "unexpected end of input" : why);
    ++pos_;
    return true;
  }

  // One value and nothing but white space after it.
  bool scanDocument() {
    skipSpace();
    if (!scanValue()) return false;
    skipSpace();
    return atEnd() || fail("data after the value");
  }

  // One value at the cursor (after white space), containers included, that
  // sits inside `enclosing` open containers. The loop keeps an explicit
  // stack of open containers instead of recursing.
  bool scanValue(size_t enclosing = 0) {
    std::vector<char> open;  // '{' or '[' per open level, bounded by maxDepth
    for (;;) {
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      const char c = peek();
      bool haveValue = true;
      if (c == '{' || c == '[') {
        if (enclosing + open.size() >= maxDepth) return fail("nesting too deep");
        open.push_back(c);
        ++pos_;
        skipSpace();
        if (!atEnd() && peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else if (c == '{') {
          if (!scanNameAndColon()) return false;
          haveValue = false;
        } else {
          haveValue = false;
        }
      } else if (!scanScalar()) {
        return false;
      }
      if (!haveValue) continue;
      // A value is complete: close containers until one wants another element.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (atEnd()) return fail("unexpected end of input");
        const bool inObject = open.back() == '{';
        const char d = peek();
        if (d == ',') {
          ++pos_;
          if (inObject) {
            skipSpace();
            if (!scanNameAndColon()) return false;
          }
          break;
        }
        if (d != (inObject ? '}' : ']')) return fail(inObject ? "expected ',' or '}'" : "expected ',' or ']'");
        ++pos_;
        open.pop_back();
      }
    }
  }

  // A member name, white space and the colon; the cursor ends after it.
  bool scanNameAndColon() {
    if (atEnd() || peek() != '"') return fail(atEnd() ? "unexpected end of input" : "expected a member name");
    if (!scanString()) return false;
    skipSpace();
    return expect(':', "expected ':'");
  }

  bool scanScalar() {
    switch (peek()) {
      case '"': return scanString();
      case 't': return scanWord("true");
      case 'f': return scanWord("false");
      case 'n': return scanWord("null");
      default: return scanNumber();
    }
  }

  // A string, the cursor at its opening quote.
  bool scanString() {
    ++pos_;
    for (;;) {
      while (pos_ < s_.size() && plainStringBytes[static_cast<unsigned char>(s_[pos_])]) ++pos_;
      if (atEnd()) return fail("unterminated string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail("control character in string");
      ++pos_;
      if (atEnd()) return fail("unterminated string");
      switch (peek()) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++pos_;
          break;
        case 'u':
          if (hex4(s_, pos_ + 1) < 0) return fail("invalid \\u escape");
          pos_ += 5;
          break;
        default:
          return fail("invalid escape");
      }
    }
  }

  bool scanWord(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool scanNumber() {
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd()) return fail("unexpected end of input");
    if (peek() == '0') {
      ++pos_;
    } else if (isDigit(peek())) {
      skipDigits();
    } else {
      return fail("invalid character");
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (atEnd() || !isDigit(peek())) return fail("expected a digit after '.'");
      skipDigits();
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (atEnd() || !isDigit(peek())) return fail("expected a digit in the exponent");
      skipDigits();
    }
    return true;
  }

 private:
  void skipDigits() {
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
  }

  std::string_view s_;
  size_t pos_ = 0;
  const char* fault_ = "";
  size_t faultAt_ = 0;
};

// The text between the quotes of a well-formed string, unescaped.
std::string unescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c != '\\') {
      const size_t len = utf8SequenceLength(in, i);
      if (len == 0) {
        out += replacementCharacter;
        ++i;
      } else {
        out.append(in, i, len);
        i += len;
      }
      continue;
    }
    const char e = in[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: out.push_back(e); continue;  // '"', '\\' or '/'
    }
    char32_t cp = char32_t(hex4(in, i));
    i += 4;
    if (cp >= 0xD800 && cp < 0xE000) {
      // Only a high surrogate followed by an escaped low one forms a code
      // point; anything else is one replacement and the next escape is read
      // on its own.
      int low = -1;
      if (cp < 0xDC00 && in.size() - i >= 6 && in[i] == '\\' && in[i + 1] == 'u') low = hex4(in, i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (char32_t(low) - 0xDC00);
        i += 6;
      } else {
        out += replacementCharacter;
        continue;
      }
    }
    appendUtf8(out, cp);
  }
  return out;
}

// The error for a document whose top-level value is not of the wanted kind:
// a syntax error when it is not valid at all, else a type error.
Error wrongKind(std::string_view doc, std::string_view what) {
  Scanner sc(doc);
  if (!sc.scanDocument()) return sc.error();
  return typeError(what);
}

// Cursor at the top-level value (after white space) for the two container
// decoders; tells whether it is a bare null (then the rest must be blank).
bool topLevelNull(Scanner& sc) {
  if (sc.atEnd() || sc.peek() != 'n') return false;
  return sc.scanWord("null");
}

}  // namespace

bool valid(std::string_view doc) { return Scanner(doc).scanDocument(); }
bool valid(p2p::BytesView doc) { return valid(p2p::asText(doc)); }

Status check(std::string_view doc) {
  Scanner sc(doc);
  if (!sc.scanDocument()) return sc.error();
  return {};
}

Kind kindOf(std::string_view raw) {
  if (raw.empty()) return Kind::null;
  switch (raw[0]) {
    case 'n': return Kind::null;
    case 't': case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default: return Kind::number;
  }
}

std::optional<std::string_view> RawObject::find(std::string_view name) const {
  auto it = lastByName_.find(name);
  if (it == lastByName_.end()) return std::nullopt;
  return it->second;
}

Result<RawObject> decodeObject(std::string_view doc) {
  Scanner sc(doc);
  sc.skipSpace();
  RawObject obj;
  if (topLevelNull(sc)) {
    sc.skipSpace();
    if (!sc.atEnd()) return wrongKind(doc, "document is not an object");
    return obj;
  }
  if (sc.atEnd() || sc.peek() != '{') return wrongKind(doc, "document is not an object");
  sc.advance();
  sc.skipSpace();
  bool more = sc.atEnd() || sc.peek() != '}';
  if (!more) sc.advance();
  while (more) {
    sc.skipSpace();
    const size_t nameStart = sc.pos();
    if (!sc.scanNameAndColon()) return sc.error();
    // The name's quotes end before the colon and any white space.
    const std::string_view nameAndRest = doc.substr(nameStart, sc.pos() - nameStart);
    const size_t closingQuote = nameAndRest.find_last_of('"');
    std::string name = unescape(nameAndRest.substr(1, closingQuote - 1));
    sc.skipSpace();
    const size_t valueStart = sc.pos();
    if (!sc.scanValue(1)) return sc.error();
    const std::string_view raw = sc.slice(valueStart);
    obj.lastByName_.insert_or_assign(name, raw);
    obj.members_.push_back(Member{std::move(name), raw});
    sc.skipSpace();
    if (!sc.atEnd() && sc.peek() == ',') {
      sc.advance();
    } else if (!sc.expect('}', "expected ',' or '}'")) {
      return sc.error();
    } else {
      more = false;
    }
  }
  sc.skipSpace();
  if (!sc.atEnd()) {
    sc.fail("data after the value");
    return sc.error();
  }
  return obj;
}

Result<RawObject> decodeObject(p2p::BytesView doc) { return decodeObject(p2p::asText(doc)); }

Result<std::vector<std::string_view>> decodeArray(std::string_view doc) {
  Scanner sc(doc);
  sc.skipSpace();
  std::vector<std::string_view> elements;
  if (topLevelNull(sc)) {
    sc.skipSpace();
    if (!sc.atEnd()) return wrongKind(doc, "document is not an array");
    return elements;
  }
  if (sc.atEnd() || sc.peek() != '[') return wrongKind(doc, "document is not an array");
  sc.advance();
  sc.skipSpace();
  bool more = sc.atEnd() || sc.peek() != ']';
  if (!more) sc.advance();
  while (more) {
    sc.skipSpace();
    const size_t valueStart = sc.pos();
    if (!sc.scanValue(1)) return sc.error();
    elements.push_back(sc.slice(valueStart));
    sc.skipSpace();
    if (!sc.atEnd() && sc.peek() == ',') {
      sc.advance();
    } else if (!sc.expect(']', "expected ',' or ']'")) {
      return sc.error();
    } else {
      more = false;
    }
  }
  sc.skipSpace();
  if (!sc.atEnd()) {
    sc.fail("data after the value");
    return sc.error();
  }
  return elements;
}

Result<std::vector<std::string_view>> decodeArray(p2p::BytesView doc) { return decodeArray(p2p::asText(doc)); }

Result<std::string> decodeString(std::string_view raw) {
  if (raw == "null") return std::string();
  if (raw.empty() || raw[0] != '"') {
    // Raw text is a value exactly as written, never with white space.
    if (raw.empty() || isSpace(raw.front()) || isSpace(raw.back())) return Error(syntaxId, "json: not a raw value");
    Scanner sc(raw);
    if (!sc.scanDocument()) return sc.error();
    return typeError("value is not a string");
  }
  Scanner sc(raw);
  if (!sc.scanString()) return sc.error();
  if (sc.pos() != raw.size()) return Error(syntaxId, "json: data after the value");
  return unescape(raw.substr(1, raw.size() - 2));
}

Result<uint64_t> decodeUnsigned(std::string_view raw, uint64_t max) {
  if (raw.empty()) return Error(syntaxId, "json: empty number");
  uint64_t v = 0;
  for (char c : raw) {
    if (!isDigit(c)) return Error(syntaxId, "json: not a plain decimal number");
    const uint64_t d = uint64_t(c - '0');
    if (v > max / 10 || v * 10 > max - d) return Error(typeId, "json: number out of range");
    v = v * 10 + d;
  }
  return v;
}

}  // namespace qiv::json
