#pragma once
// The request target of an HTTP/1.x request line, split and decoded the
// way Go's net/http server reads it (url.ParseRequestURI), because local
// clients were written against that behaviour:
//   - origin form "/path?query", absolute form "scheme://authority/path?q",
//     "*", and for CONNECT the authority form "host:port";
//   - the query starts at the first "?" and is kept raw (never decoded);
//   - "#" is an ordinary character, not the start of a fragment;
//   - the path is percent-decoded; a "%" not followed by two hex digits,
//     or any control character anywhere, makes the target invalid.
// Hand-written because Beast hands over the target as one string and the
// decoding rules above (which requests are refused, what the router sees)
// are part of the bridge's contract.
#include <string>
#include <string_view>

#include "p2p/base/result.h"

namespace qiv::bridge {

inline constexpr size_t maxRequestTarget = 8192;  // no longer than a request head

struct RequestTarget {
  std::string rawPath;   // the path as received, still escaped
  std::string path;      // the decoded path (what routing looks at)
  std::string rawQuery;  // after the first "?", as received
  bool hasQuery = false;  // the target carries a "?" (possibly with nothing after it)
  std::string host;      // authority of an absolute target, else empty
  bool asterisk = false;  // the target is exactly "*"

  // The escaped path and, when the target carried a "?", "?" and the raw query.
  std::string pathAndQuery() const { return hasQuery ? rawPath + "?" + rawQuery : rawPath; }
};

// `connect`: the request's method is CONNECT, whose target may be a bare
// authority.
p2p::Result<RequestTarget> parseRequestTarget(std::string_view target, bool connect = false);

// Percent-decoding of a path (Go's path mode: "+" stays "+").
p2p::Result<std::string> unescapePath(std::string_view s);

}  // namespace qiv::bridge
