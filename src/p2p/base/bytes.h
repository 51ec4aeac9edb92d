#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

inline BytesView asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(BytesView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void append(Bytes& out, BytesView b) { out.insert(out.end(), b.begin(), b.end()); }

std::string toHex(BytesView b);
// Lowercase or uppercase hex, even length; empty result on malformed input
// is indistinguishable from empty input, so callers get a flag.
bool fromHex(std::string_view hex, Bytes& out);

}  // namespace p2p
