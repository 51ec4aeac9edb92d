/*
 * Packs bytes into 5-bit or 6-bit characters and unpacks them again, with the alphabet chosen by a
 * small lookup. Both directions shift their input into a bit buffer from the right and take
 * finished groups from its top. They differ at the end: encoding fills the last group with zero
 * bits, and decoding insists that those bits are zero.
 */
#include "p2p/multiformats/rfc4648.h"

#include <array>

namespace p2p {
namespace {

struct Alphabet {
  std::string_view chars;
  int bitsPerChar;
  std::string_view name;
};

Alphabet alphabetOf(Rfc4648 a) {
  switch (a) {
    case Rfc4648::Base32Lower: return {"abcdefghijklmnopqrstuvwxyz234567", 5, "base32"};
    case Rfc4648::Base32Upper: return {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, "base32upper"};
    case Rfc4648::Base64: return {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, "base64"};
    case Rfc4648::Base64Url: break;
  }
  return {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6, "base64url"};
}

}  // namespace

std::string rfc4648Encode(Rfc4648 which, BytesView data) {
  const Alphabet a = alphabetOf(which);
  const unsigned mask = (1u << a.bitsPerChar) - 1;
  std::string out;
  // Rounds up, since a partial group still costs a character: one byte in base32 takes (8 + 4) / 5
  // = 2.
  out.reserve((data.size() * 8 + a.bitsPerChar - 1) / a.bitsPerChar);
  unsigned buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // At most 4 bits wait from the previous byte, so 12 are live at once and the mask drops only
    // bits already written.
    buffer = (buffer << 8 | b) & 0xffff;
    bits += 8;
    while (bits >= a.bitsPerChar) {
      bits -= a.bitsPerChar;
      out.push_back(a.chars[(buffer >> bits) & mask]);
    }
  }
  // Moves the leftover bits to the top of a last character. In base32 the byte 0xff gives 31
  // ('7'), then 111 becomes 11100, which is 28 ('4'): "74".
  if (bits > 0) out.push_back(a.chars[(buffer << (a.bitsPerChar - bits)) & mask]);
  return out;
}

Result<Bytes> rfc4648Decode(Rfc4648 which, std::string_view text) {
  const Alphabet a = alphabetOf(which);
  std::array<int8_t, 256> value;
  // -1 marks bytes outside the alphabet; real values stop at 63, so int8_t holds them.
  value.fill(-1);
  for (size_t i = 0; i < a.chars.size(); ++i) value[uint8_t(a.chars[i])] = int8_t(i);

  Bytes out;
  out.reserve(text.size() * a.bitsPerChar / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = value[uint8_t(c)];
    if (v < 0) return fail(std::string(a.name) + ": invalid character");
    buffer = (buffer << a.bitsPerChar | unsigned(v)) & 0xffff;
    bits += a.bitsPerChar;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(buffer >> bits));
    }
  }
  // Whatever is left must be padding bits of the last character only: a
  // whole spare character means an impossible length, and set bits mean a
  // second spelling of the same bytes.
  if (bits >= a.bitsPerChar) return fail(std::string(a.name) + ": invalid length");
  // "75" in base32 would also yield 0xff, but leaves the bits 01 and is refused.
  if (buffer & ((1u << bits) - 1)) return fail(std::string(a.name) + ": non-zero trailing bits");
  return out;
}

}  // namespace p2p
