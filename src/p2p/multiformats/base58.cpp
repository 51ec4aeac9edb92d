/*
 * Converts between bytes and base58btc text by long multiplication: each input symbol multiplies
 * the number held so far by the input base and is added in as the starting carry. Leading zeros do
 * not change a number's value, so both directions count them apart and put them back in front at
 * the end.
 */
#include "p2p/multiformats/base58.h"

#include <array>
#include <vector>

namespace p2p {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

std::string base58btcEncode(BytesView data) {
  if (data.size() > kMaxBase58Bytes) return {};
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base-58 digits of the number, least significant first.
  std::vector<uint8_t> digits;
  digits.reserve(data.size() * 138 / 100 + 1);
  // For the bytes 01 00, the first gives digits [1]; the second turns 1 into 256, which leaves 24
  // and carries 4, so the digits are [24, 4] and the text is "5R".
  for (size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    for (uint8_t& d : digits) {
      carry += unsigned(d) << 8;
      d = uint8_t(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(uint8_t(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

Result<Bytes> base58btcDecode(std::string_view text) {
  if (text.size() > kMaxBase58Text) return fail("base58btc: text longer than 1024 characters");
  std::array<int8_t, 256> value;
  value.fill(-1);
  // The cast to uint8_t keeps the index within 0 to 255 even where char is signed; the lookup
  // below needs it for the same reason.
  for (size_t i = 0; i < kAlphabet.size(); ++i) value[uint8_t(kAlphabet[i])] = int8_t(i);

  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes of the number, least significant first.
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    int v = value[uint8_t(text[i])];
    if (v < 0) return fail("base58btc: invalid character");
    unsigned carry = unsigned(v);
    for (uint8_t& b : bytes) {
      carry += unsigned(b) * 58;
      b = uint8_t(carry);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(uint8_t(carry));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace p2p
