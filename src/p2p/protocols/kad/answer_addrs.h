#pragma once
// What we keep of the addresses a peer's answer names. A loopback address
// names the machine of whoever uses it: learnt from a peer we reach over
// the network it is the other machine's, and dialled here it reaches our
// own, where nothing of that peer listens; every dial to a peer learnt
// that way would first wait on it. From a peer we reach over loopback
// (peers sharing one machine) it is the right address and stays.
#include "p2p/multiformats/multiaddr.h"
#include "p2p/protocols/kad/kad_message.h"

namespace p2p::kad {

bool onLoopback(const Multiaddr& a);
// Drops the loopback addresses of the peers `answer` names, unless
// `from` (the address we reached its sender at) is on loopback too.
void keepReachableAddrs(Message& answer, const Multiaddr& from);

}  // namespace p2p::kad
