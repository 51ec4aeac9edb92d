#pragma once
// Valid peer IDs for tests: identity multihashes of made-up Ed25519 keys.
#include <string>

#include "p2p/multiformats/peer_id.h"

namespace qiv::testing {

inline p2p::PeerId peerIdNumber(uint8_t n) {
  p2p::Bytes mh = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(uint8_t(n + i));
  return *p2p::PeerId::fromBytes(mh);
}
inline std::string peerText(uint8_t n) { return peerIdNumber(n).toBase58(); }

}  // namespace qiv::testing
