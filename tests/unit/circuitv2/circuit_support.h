#pragma once
// Peers and keys for relay tests: peer n is the sha2-256 multihash of
// "peer n" (as in the js vectors); the relay's key is the Ed25519 key of
// RFC 8032's first test seed.
#include <cstdint>
#include <string>

#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/multihash.h"
#include "p2p/multiformats/peer_id.h"

namespace relaytest {

inline p2p::PeerId peer(uint32_t n) {
  std::string seed = "peer " + std::to_string(n);
  return *p2p::PeerId::fromBytes(p2p::multihash::sha2_256(p2p::asBytes(seed)));
}

inline p2p::crypto::PrivateKey relayKey() {
  p2p::Bytes seed;
  p2p::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed);
  return *p2p::crypto::PrivateKey::fromEd25519Seed(seed);
}

inline p2p::Multiaddr ma(std::string_view text) { return *p2p::Multiaddr::parse(text); }

}  // namespace relaytest
