#pragma once
// Who an inbound connection counts against while it handshakes: the
// remote IPv4 address, or the /64 of an IPv6 one (one host usually holds a
// whole /64, so single IPv6 addresses would cost a flooder nothing).
#include <string>

#include "p2p/multiformats/multiaddr.h"

namespace p2p::connmgr {

// The key for the per-source bound on pending handshakes; empty for
// sources the bound does not apply to: this machine itself (loopback,
// where every local program shares one address, and which no remote
// host can use) and addresses that are not IP at all.
std::string inboundSourceOf(const Multiaddr& remote);

}  // namespace p2p::connmgr
