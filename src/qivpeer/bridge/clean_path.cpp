/*
 * Normalises decoded request paths and escapes text for a Location header or for HTML. cleanPath
 * roots its input, lets cleanRooted resolve the segments, then restores a trailing slash;
 * redirectLocation builds on escapePath.
 */
#include "qivpeer/bridge/clean_path.h"

namespace qiv::bridge {
namespace {

// Lexical normalisation of a rooted path (the algorithm of Go's
// path.Clean for rooted input): the result never ends in "/" unless it is
// the root.
std::string cleanRooted(std::string_view p) {
  // `out` ends in "/" only while it is the root. "/a/./b/../c" grows to "/a", then "/a/b", falls
  // back to "/a" and ends as "/a/c".
  std::string out = "/";
  size_t r = 1;  // p[0] is "/"
  const size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      // Also takes a dot that ends the path, so the next test can read p[r + 1] within bounds.
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Drop the last segment; at the root there is nothing to drop.
      if (out.size() > 1) {
        auto slash = out.rfind('/');
        // "/a/b" is cut to "/a", but "/a" keeps its first byte and becomes "/".
        out.resize(slash == 0 ? 1 : slash);
      }
    } else {
      if (out.size() != 1) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') {
    rooted = "/";
    rooted += path;
    // `path` now views `rooted`, which is therefore declared outside this block.
    path = rooted;
  }
  std::string clean = cleanRooted(path);
  if (path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(c);
    } else {
      // Unsigned, so that a byte such as 0xC3 indexes the table as 12 and 3, giving "%C3", and not
      // with a negative number.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

std::string redirectLocation(std::string_view path, std::string_view rawQuery) {
  std::string loc = escapePath(path);
  if (!rawQuery.empty()) {
    loc += '?';
    loc += rawQuery;
  }
  return loc;
}

// One pass over the input, so the "&" of an inserted reference is not escaped again.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace qiv::bridge
