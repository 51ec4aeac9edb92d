#pragma once
// Which addresses a hole punch may use: the peer's that we would dial, and
// ours that we offer it. A punch aims at a NAT's public mapping, so only
// plain IP addresses over TCP or QUIC v1 on a public IP qualify; anything
// else (private, loopback, unspecified, relayed, DNS) is never dialled.
#include <cstddef>
#include <vector>

#include "p2p/multiformats/multiaddr.h"

namespace p2p::holepunch {

struct AddressPolicy {
  // Private and loopback IPs pass too. Only for tests on one machine; an
  // unspecified IP or port 0 never passes.
  bool allowNonPublic = false;
  // Addresses kept, in the order given; each one is a dial.
  size_t maxAddrs = 8;
};

// /ip4|ip6/<ip>/tcp/<port> or /ip4|ip6/<ip>/udp/<port>/quic-v1, with an
// optional trailing /p2p/<id>, that the policy accepts.
bool isPunchable(const Multiaddr& addr, const AddressPolicy& policy);

// The punchable addresses of `addrs`, without duplicates and without a
// trailing /p2p/<id>, at most policy.maxAddrs of them.
std::vector<Multiaddr> punchableAddrs(const std::vector<Multiaddr>& addrs, const AddressPolicy& policy);

}  // namespace p2p::holepunch
