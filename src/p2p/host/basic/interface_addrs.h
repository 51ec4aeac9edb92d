#pragma once
// Listen addresses on an unspecified IP (0.0.0.0, ::) expanded to the
// addresses of this machine's interfaces.
#include <vector>

#include "p2p/multiformats/multiaddr.h"

namespace p2p::host {

// The interface IPs of the family of each unspecified listen address, in
// interface order, loopback included; other addresses as they are.
std::vector<Multiaddr> expandListenAddrs(const std::vector<Multiaddr>& listen);

}  // namespace p2p::host
