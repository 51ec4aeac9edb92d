#pragma once
// The swarm: the host's transports, listeners and connection table, and the
// dialler (one dial per peer at a time, ranked addresses tried with
// limited parallelism, black-hole detectors for UDP and IPv6). It knows
// nothing of protocols: a new connection is handed to `onOpened`, whose
// owner serves its streams. Runs on one executor, like the whole host.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/base/context.h"
#include "p2p/core/connection.h"
#include "p2p/host/peerstore/peer_store.h"
#include "p2p/net/connmgr/conn_manager.h"
#include "p2p/net/connmgr/resource_limits.h"
#include "p2p/net/swarm/black_hole_detector.h"
#include "p2p/net/swarm/transport.h"

namespace p2p::swarm {
namespace asio = boost::asio;

struct SwarmOptions {
  PeerId self;
  // Bound on one dial of a peer, all its addresses together.
  Clock::duration dialTimeout = std::chrono::seconds(15);
  // Our own addresses, never dialled as a peer's.
  std::function<std::vector<Multiaddr>()> ownAddrs;
  // A connection joined the table / left it.
  std::function<void(const std::shared_ptr<Connection>&)> onOpened;
  std::function<void(const ConnectionInfo&)> onClosed;
};

struct PendingDial;

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  Swarm(boost::asio::any_io_executor ex, SwarmOptions options, peerstore::PeerStore& peers,
        connmgr::ConnectionManager& cm, std::shared_ptr<connmgr::ResourceCounter> resources);
  ~Swarm();

  // Transports are asked in the order added; the first that can dial an
  // address dials it.
  void addTransport(std::shared_ptr<Transport> transport);
  Transport* transportForDial(const Multiaddr& addr) const;

  // Opens the addresses; fails only when none opens (naming every
  // failure). `failures` gets those of the ones that did not.
  Status listen(const std::vector<Multiaddr>& addrs, std::string* failures = nullptr);
  // Bound addresses, by transport in the order added.
  std::vector<Multiaddr> listenAddrs() const;

  // Takes a connection into the table (dialled, accepted, or made by a
  // transport of its own such as a relay circuit). Refuses and closes one
  // past the resource limits or after close().
  Status addConnection(std::shared_ptr<Connection> conn);

  // A live connection to the peer: a direct one first; a limited one only
  // when allowed.
  std::shared_ptr<Connection> bestConnection(const PeerId& peer, bool allowLimited) const;
  std::vector<std::shared_ptr<Connection>> connectionsTo(const PeerId& peer) const;
  std::vector<PeerId> connectedPeers() const;
  std::vector<ConnectionInfo> connections() const;
  size_t connectionCount() const;
  void closePeer(const PeerId& peer);
  // Closes the least valuable connections past the high-water mark.
  void trim();

  // Dials the peer at its peer-store addresses; joins a dial already
  // running. Without the limited-connection marker on `ctx` only direct
  // transports are used, so the result is a direct connection.
  Task<Result<std::shared_ptr<Connection>>> dialPeer(Context ctx, PeerId peer);

  void close();
  bool closed() const { return closed_; }

 private:
  class DialWaiter;
  Task<void> runDial(PeerId peer, std::shared_ptr<PendingDial> pending);
  // A waiter of the dial has gone; the last one ends it.
  void leaveDial(const PeerId& peer, const std::shared_ptr<PendingDial>& pending);
  // Ends the dial's attempts and drops it from its table.
  void abandonDial(const PeerId& peer, const std::shared_ptr<PendingDial>& pending);
  Task<Result<std::shared_ptr<Connection>>> dialAddr(Context ctx, Multiaddr addr, PeerId peer);
  bool blackHoleAllows(const Multiaddr& addr);
  void recordDialOutcome(const Multiaddr& addr, bool success);
  void removeConnection(Connection& conn);

  boost::asio::any_io_executor ex_;
  SwarmOptions opts_;
  peerstore::PeerStore& peers_;
  connmgr::ConnectionManager& cm_;
  std::shared_ptr<connmgr::ResourceCounter> resources_;
  std::vector<std::shared_ptr<Transport>> transports_;
  std::vector<std::pair<Transport*, std::shared_ptr<Listener>>> listeners_;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Connection>>> conns_;
  // Dials in flight: those that may end on a limited connection, and the
  // direct ones.
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> dials_, directDials_;
  // Dials over UDP and over IPv6 that a network may silently drop.
  BlackHoleDetector udpBlackHole_, ipv6BlackHole_;
  Context lifetime_ = Context::background().withCancel();
  bool closed_ = false;
};

}  // namespace p2p::swarm
