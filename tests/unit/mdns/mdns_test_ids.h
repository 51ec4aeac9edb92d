#pragma once
// Peer IDs for tests: identity multihashes of made-up Ed25519 keys.
#include "p2p/multiformats/peer_id.h"

namespace p2p::mdns::testing {

inline PeerId peerNumber(uint8_t n) {
  Bytes mh = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(uint8_t(n + i));
  return *PeerId::fromBytes(mh);
}

inline Multiaddr addr(std::string_view text) { return *Multiaddr::parse(text); }

}  // namespace p2p::mdns::testing
