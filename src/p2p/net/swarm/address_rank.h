#pragma once
// The order in which a peer's addresses are dialled.
#include "p2p/multiformats/multiaddr.h"

namespace p2p::swarm {

// Transports this host knows by name but cannot dial.
bool unsupportedTransport(const Multiaddr& a);
bool isQuic(const Multiaddr& a);
// Lower ranks are tried first: loopback, then private networks (fast to
// answer or to fail), then public IPv4, IPv6, names; WebSocket after
// plain TCP, relayed addresses after every direct one, and what cannot be
// dialled last.
int rankOf(const Multiaddr& a);

}  // namespace p2p::swarm
