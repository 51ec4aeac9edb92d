#pragma once
// Peers for DHT tests: IDs made from a number, as sha2-256 multihashes, so
// positions in the key space are spread like real ones and reproducible.
#include <cstdint>
#include <string>

#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/multihash.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/protocols/kad/kad_protocol.h"

namespace kadtest {

inline p2p::PeerId peer(uint32_t n) {
  std::string seed = "peer " + std::to_string(n);
  return *p2p::PeerId::fromBytes(p2p::multihash::sha2_256(p2p::asBytes(seed)));
}

inline p2p::Multiaddr addr(uint32_t n) {
  return *p2p::Multiaddr::parse("/ip4/11.0." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1) +
                                "/tcp/18748");
}

inline const p2p::kad::TimePoint kT0 = p2p::kad::TimePoint{} + std::chrono::hours(1);

}  // namespace kadtest
