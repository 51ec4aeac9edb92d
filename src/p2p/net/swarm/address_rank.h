#pragma once
// The order in which a peer's addresses are dialled.
#include <chrono>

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
// How long a dial waits on an attempt to `a` before it also tries the next
// address. Loopback and private networks answer within milliseconds when
// anything listens there, so silence from them soon means nobody will
// answer (a peer's own loopback address names our machine, not the peer's;
// a home network's address, somebody else's network): the next address
// goes out after a short pause instead of the round trip a public address
// is given.
std::chrono::milliseconds dialPauseAfter(const Multiaddr& a);

}  // namespace p2p::swarm
