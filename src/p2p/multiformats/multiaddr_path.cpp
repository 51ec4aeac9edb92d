/*
 * Handles the two text spellings of a unix path: the tests decide which spelling a text uses or a
 * path may take, and the coders convert the percent form. Encoding an absolute path always starts
 * with "%2F", which is the mark isPercentSpelling looks for, so printed paths are recognised when
 * read.
 */
#include "p2p/multiformats/multiaddr_path.h"

namespace p2p::multiaddr_path {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // '/' is not in this set, so an encoded path contains no slash and stays one segment.
  return std::string_view("-_.!~*'()").find(char(c)) != std::string_view::npos;
}

}  // namespace

bool isPercentSpelling(std::string_view segment) {
  return segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' && (segment[2] == 'F' || segment[2] == 'f');
}

bool fitsRestOfText(BytesView path) {
  // The text drops trailing slashes, and needs a first segment that does
  // not look like the percent spelling.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  // The path "/%2Fa" is refused, since as plain text it would be decoded when read back.
  return !isPercentSpelling(asText(path.subspan(1)));
}

std::string percentEncode(BytesView path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() * 3);
  for (uint8_t c : path) {
    if (isUnreserved(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<Bytes> percentDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(uint8_t(text[i]));
      continue;
    }
    if (text.size() - i < 3) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
    // Skips the two digits; the loop itself steps past the '%'.
    i += 2;
  }
  return out;
}

}  // namespace p2p::multiaddr_path
