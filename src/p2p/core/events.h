#pragma once
// What the host tells its services, through its event bus. Plain values:
// a subscriber may hold one as long as it likes.
#include <memory>
#include <string>
#include <vector>

#include "p2p/core/connection.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::event {

// A connection joined the host's connection table. `connection` lets a
// service talk over that very connection (identify does); it does not
// keep the connection alive.
struct ConnectionOpened {
  ConnectionInfo info;
  std::weak_ptr<Connection> connection;
};

// A connection left the table (closed by either side, trimmed, or the
// host closing).
struct ConnectionClosed {
  ConnectionInfo info;
};

// A peer answered identify on one of its connections.
struct PeerIdentified {
  PeerId peer;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listenAddrs;
};

// The protocols a peer announces changed (a push, or a later identify).
struct PeerProtocolsChanged {
  PeerId peer;
  std::vector<std::string> added, removed;
};

// The set of addresses we advertise changed; `current` is the new set in
// the host's order.
struct LocalAddressesChanged {
  std::vector<Multiaddr> current, added, removed;
};

// A stream handler was set or removed.
struct LocalProtocolsChanged {
  std::vector<std::string> current;
};

enum class Reachability { Unknown, Public, Private };

// The verdict on whether peers can dial us changed.
struct ReachabilityChanged {
  Reachability reachability = Reachability::Unknown;
};

}  // namespace p2p::event
