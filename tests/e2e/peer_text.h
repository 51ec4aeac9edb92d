#pragma once
// Peer IDs as text for seed and relay lists, encoded here rather than with
// the platform's own code so a decoding fault in the daemon cannot hide
// behind a matching encoding fault.
#include <cstdint>
#include <string>
#include <vector>

namespace qiv::e2e {

inline std::string base58btc(const std::vector<uint8_t>& bytes) {
  static constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<uint8_t> digits;  // base 58, least significant first
  for (uint8_t b : bytes) {
    unsigned carry = b;
    for (auto& d : digits) {
      carry += unsigned(d) << 8;
      d = uint8_t(carry % 58);
      carry /= 58;
    }
    for (; carry; carry /= 58) digits.push_back(uint8_t(carry % 58));
  }
  std::string out;
  for (size_t i = 0; i < bytes.size() && bytes[i] == 0; ++i) out += '1';
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += alphabet[*it];
  return out;
}

// The identity multihash of a made-up Ed25519 public key (bytes n, n+1, ...).
inline std::vector<uint8_t> ed25519PeerMultihash(uint8_t n) {
  std::vector<uint8_t> mh = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(uint8_t(n + i));
  return mh;
}

inline std::string peerText(uint8_t n) { return base58btc(ed25519PeerMultihash(n)); }

// A dialable seed or relay entry for peer n.
inline std::string peerAddr(uint8_t n) {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(4000 + n) + "/p2p/" + peerText(n);
}

// n entries joined with commas.
inline std::string peerList(int n, uint8_t first = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + peerAddr(uint8_t(first + i));
  return out;
}

}  // namespace qiv::e2e
