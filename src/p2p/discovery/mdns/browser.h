#pragma once
// The browsing half of the service: the query it sends and the peers it
// reads out of responses. Pure: no sockets, no clock.
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/discovery/mdns/dns_message.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::mdns {

// Bounds on what one packet can make us do.
inline constexpr size_t kMaxPeersPerPacket = 16;
inline constexpr size_t kMaxAddrsPerPeer = 32;

// One PTR question for the service, a multicast answer wanted.
Bytes serviceQuery(const Name& service);

// The peers a response announces: each PTR record of the service names an
// instance, whose TXT records (answers or additionals) hold "dnsaddr="
// strings. A string is kept when it is UTF-8, parses as a multiaddress and
// ends in "/p2p/" with the same peer ID as the instance's first such
// string; that last component is taken off the address. Skipped: `self`,
// the instance `ownInstance`, goodbyes (TTL 0), instances with no usable
// address. At most kMaxPeersPerPacket peers with kMaxAddrsPerPeer
// addresses each. A query gives nothing.
std::vector<PeerInfo> announcedPeers(const Message& response, const Name& service, const PeerId& self,
                                     const Name& ownInstance);

}  // namespace p2p::mdns
