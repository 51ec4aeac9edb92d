#pragma once
// Which addresses count as public, directly public or on a local network.
// Pure functions of the address: no state, no name resolution.
#include "p2p/multiformats/multiaddr.h"

namespace qiv {

// A public IPv4/IPv6 address over TCP, or over UDP with QUIC v1.
bool publicDial(const p2p::Multiaddr& a);
// publicDial and not a relayed (circuit) address.
bool directPublic(const p2p::Multiaddr& a);
// An address in a private or local network (or a localhost name).
bool lanDialable(const p2p::Multiaddr& a);

}  // namespace qiv
