#pragma once
// Relayed addresses: "<relay address>/p2p/<relay>/p2p-circuit", optionally
// followed by "/p2p/<target>". One relay hop only: an address that passes
// through two relays is refused.
#include <optional>

#include "p2p/base/result.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::circuitv2 {

struct CircuitAddr {
  Multiaddr relayAddr;  // how to reach the relay; empty: from the peer store
  PeerId relay;
  std::optional<PeerId> target;
};

bool isCircuitAddr(const Multiaddr& a);
Result<CircuitAddr> parseCircuitAddr(const Multiaddr& a);
// "<relayAddr>/p2p/<relay>/p2p-circuit"; a relayAddr that already ends in
// "/p2p/<relay>" keeps its one. Fails for a relayAddr naming another peer
// or already relayed.
Result<Multiaddr> circuitAddrOf(const Multiaddr& relayAddr, const PeerId& relay);

}  // namespace p2p::circuitv2
