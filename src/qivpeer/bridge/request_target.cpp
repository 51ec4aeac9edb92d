/*
 * Turns the target of an HTTP request line into a RequestTarget, or refuses it with an error text.
 * parseRequestTarget first tests the whole raw text, then cuts it from left to right into scheme,
 * query, authority and path. Host and path are decoded by different rules, and only after the cuts
 * are made, so an escaped "/" or "?" cannot move a boundary. The scheme and any user information
 * steer the parsing but are not kept in the result.
 */
#include "qivpeer/bridge/request_target.h"

namespace qiv::bridge {
namespace {

// Returns -1 for anything but a hex digit, so callers test both digits before combining them: "4"
// and "1" give 4 * 16 + 1 = 65.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would count as below 0x20; the
    // cast keeps UTF-8 text from being refused.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Characters a host may carry unescaped (Go's host encoding mode).
bool hostCharAllowed(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

p2p::Result<std::string> unescapeHost(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" at the end, i + 2 equals the size and the
      // escape is refused before s[i + 2] is read.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
        return p2p::fail("invalid URL escape");
      // "%C3" has hi = 12 and yields the byte 0xC3; "%41" has hi = 4 and is refused here, although
      // unescapePath accepts it.
      int hi = hexValue(s[i + 1]);
      // Only escapes of non-ASCII bytes (and "%25") may appear in a host.
      if (hi < 8 && s.substr(i, 3) != "%25") return p2p::fail("invalid URL escape");
      out.push_back(static_cast<char>(hi * 16 + hexValue(s[i + 2])));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !hostCharAllowed(c)) return p2p::fail("invalid character in host name");
    out.push_back(c);
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // Only the characters are tested, so a lone ":" passes as an empty port.
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host part of an authority: a bracketed IPv6 literal with an
// optional port, or a name or IPv4 address with an optional port.
p2p::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last "]" ends the literal: "[::1]:8080" leaves ":8080" for the port test. Brackets and
    // port stay part of the returned host.
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return p2p::fail("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) return p2p::fail("invalid port after host");
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return p2p::fail("invalid port after host");
  }
  return unescapeHost(host);
}

// Checks the user information before an "@" (Go's validUserinfo).
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

p2p::Result<std::string> parseAuthority(std::string_view authority) {
  // The last "@" is the separator, since validUserinfo lets "@" stand in the user information:
  // "a@b@h:80" gives "a@b" and the host "h:80".
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHost(authority);
  if (!validUserinfo(authority.substr(0, at))) return p2p::fail("invalid userinfo");
  return parseHost(authority.substr(at + 1));
}

// Splits off a scheme ("http:"); none when the text does not start with
// one. A leading ":" is an error, as in Go.
p2p::Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view{}, s};
      continue;
    }
    if (c == ':') {
      if (i == 0) return p2p::fail("missing protocol scheme");
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    // Any other character before a ":" means there is no scheme, so "/a:b" ends here at its first
    // byte.
    return std::pair{std::string_view{}, s};
  }
  return std::pair{std::string_view{}, s};
}

}  // namespace

p2p::Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return p2p::fail("invalid URL escape");
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

p2p::Result<RequestTarget> parseRequestTarget(std::string_view target, bool connect) {
  if (target.empty()) return p2p::fail("empty request target");
  if (target.size() > maxRequestTarget) return p2p::fail("request target too long");
  if (hasControlByte(target)) return p2p::fail("invalid control character in URL");

  RequestTarget t;
  if (target == "*") {
    t.asterisk = true;
    t.rawPath = t.path = "*";
    return t;
  }

  // CONNECT names a bare authority; it is read as if it had a scheme.
  std::string withScheme;
  // Without the prefix, "host:443" would split into the scheme "host" and the opaque text "443".
  // withScheme is declared outside this block because target becomes a view of it and is read
  // until the end.
  if (connect && target[0] != '/') {
    withScheme = "http://" + std::string(target);
    target = withScheme;
  }

  auto scheme = splitScheme(target);
  if (!scheme) return scheme.error();
  auto [schemeText, rest] = *scheme;

  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    t.hasQuery = true;
    t.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest[0] != '/') {
    // "scheme:opaque" has no path; without a scheme the target is invalid.
    if (schemeText.empty()) return p2p::fail("invalid URI for request");
    return t;
  }
  if (!schemeText.empty() && rest.substr(0, 2) == "//") {
    std::string_view afterSlashes = rest.substr(2);
    auto slash = afterSlashes.find('/');
    std::string_view authority = afterSlashes.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : afterSlashes.substr(slash);
    auto host = parseAuthority(authority);
    if (!host) return host.error();
    t.host = std::move(*host);
  }
  auto path = unescapePath(rest);
  if (!path) return path.error();
  t.rawPath = std::string(rest);
  t.path = std::move(*path);
  return t;
}

}  // namespace qiv::bridge
