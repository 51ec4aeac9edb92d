/*
 * Tells well-formed UTF-8 from ill-formed by the lead byte, then narrows the range of the second
 * byte where the lead alone would let a bad value through. The encoder goes the other way, from a
 * code point to one to four bytes, and checks nothing.
 */
#include "json/utf8.h"

namespace qiv::json {

static bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The index must be below s.size(): the first byte is read unchecked, and the unsigned
  // difference would wrap for a larger index.
  const size_t left = s.size() - i;
  const unsigned char c = byte(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // continuation byte, or the overlong leads C0/C1
  if (c < 0xE0) return left >= 2 && isContinuation(byte(1)) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3) return 0;
    const unsigned char c1 = byte(1);
    // E0 needs A0..BF (no overlong), ED needs 80..9F (no surrogate).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && isContinuation(byte(2)) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    const unsigned char c1 = byte(1);
    // F0 needs 90..BF (no overlong), F4 needs 80..8F (at most U+10FFFF).
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && isContinuation(byte(2)) && isContinuation(byte(3)) ? 4 : 0;
  }
  // Leads F5 to FF could only start values above U+10FFFF.
  return 0;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace qiv::json
