#pragma once
// Positions in the DHT's key space: SHA-256 of a key's bytes (a peer ID's
// multihash, a content multihash, a record key), compared by XOR distance.
#include <array>
#include <cstdint>

#include "p2p/base/bytes.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::kad {

using KadId = std::array<uint8_t, 32>;

KadId kadId(BytesView key);
inline KadId kadId(const PeerId& p) { return kadId(p.bytes()); }

KadId xorDistance(const KadId& a, const KadId& b);
// Leading bits a and b share: 256 only when they are equal.
unsigned commonPrefixLength(const KadId& a, const KadId& b);
// Whether a lies strictly closer to target than b does.
bool closerTo(const KadId& target, const KadId& a, const KadId& b);

}  // namespace p2p::kad
