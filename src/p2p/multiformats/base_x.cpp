/*
 * Converts between bytes and text in base58btc or base36 with one encode and one decode routine,
 * each driven by an Alphabet whose length is the radix. The public functions only pick the
 * alphabet. Both routines keep the number in little-endian order, so that a carry can be appended
 * at the end, and reverse it when writing the result.
 */
#include "p2p/multiformats/base_x.h"

#include <array>
#include <vector>

namespace p2p {
namespace {

struct Alphabet {
  std::string_view name;
  std::string_view chars;
};

// A character's position is its digit value, so reordering the string would change every encoding;
// the first character also stands for a leading zero byte.
constexpr Alphabet kBase58btc{"base58btc", "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"};
constexpr Alphabet kBase36{"base36", "0123456789abcdefghijklmnopqrstuvwxyz"};
constexpr Alphabet kBase36Upper{"base36upper", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"};

std::string encode(const Alphabet& a, BytesView data) {
  if (data.size() > kMaxBaseXBytes) return {};
  const unsigned radix = unsigned(a.chars.size());
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Digits of the number in the alphabet's radix, least significant first.
  std::vector<uint8_t> digits;
  // Two digits per byte is more than enough: base36 needs about 1.55 and base58 about 1.37.
  digits.reserve(data.size() * 2);
  for (size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    for (uint8_t& d : digits) {
      // Shifts the number by one byte. For 01 00 in base36, the digit 1 becomes 256, which leaves
      // 4 and carries 7, giving "74".
      carry += unsigned(d) << 8;
      d = uint8_t(carry % radix);
      carry /= radix;
    }
    while (carry) {
      digits.push_back(uint8_t(carry % radix));
      carry /= radix;
    }
  }
  // Leading zero bytes are restored one for one: 00 00 05 becomes "005" in base36 and "116" in
  // base58btc.
  std::string out(zeros, a.chars[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(a.chars[*it]);
  return out;
}

Result<Bytes> decode(const Alphabet& a, std::string_view text) {
  const std::string name(a.name);
  if (text.size() > kMaxBaseXText) return fail(name + ": text longer than 1024 characters");
  std::array<int8_t, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < a.chars.size(); ++i) value[uint8_t(a.chars[i])] = int8_t(i);
  const unsigned radix = unsigned(a.chars.size());

  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == a.chars[0]) ++zeros;
  // Bytes of the number, least significant first.
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size());
  for (size_t i = zeros; i < text.size(); ++i) {
    int v = value[uint8_t(text[i])];
    if (v < 0) return fail(name + ": invalid character");
    unsigned carry = unsigned(v);
    for (uint8_t& b : bytes) {
      // The reverse step: for "74" in base36, 7 is held first, then 4 + 7 * 36 = 256 leaves byte 0
      // and carries 1, giving 01 00.
      carry += unsigned(b) * radix;
      b = uint8_t(carry);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(uint8_t(carry));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace

std::string base58btcEncode(BytesView data) { return encode(kBase58btc, data); }
Result<Bytes> base58btcDecode(std::string_view text) { return decode(kBase58btc, text); }
std::string base36Encode(BytesView data) { return encode(kBase36, data); }
Result<Bytes> base36Decode(std::string_view text, bool upper) {
  // Only one case is accepted per call, so text that mixes upper and lower case letters fails as
  // an invalid character.
  return decode(upper ? kBase36Upper : kBase36, text);
}

}  // namespace p2p
