#pragma once
// The libp2p host: identity, streams, peer store, connection manager, an
// event bus, identify and ping, over a swarm that holds the transports,
// listeners and connections. Every method is called on the host's executor
// (the node runs one event loop, see src/p2p/README.md); stream handlers
// run there too, each in a task of its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/context.h"
#include "p2p/core/connection.h"
#include "p2p/core/events.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/peerstore/peer_store.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/net/connmgr/conn_manager.h"
#include "p2p/net/connmgr/resource_limits.h"
#include "p2p/net/upgrader/upgrader.h"
#include "p2p/protocols/autonat/autonat_options.h"
#include "p2p/protocols/circuitv2/relay_resources.h"

namespace p2p::addrs {
class AddrSource;
}
namespace p2p::eventbus {
class EventBus;
}
namespace p2p::addrs {
class AddrSource;
}
namespace p2p::swarm {
class Swarm;
class Transport;
}
namespace p2p::transports {
struct StreamTransportOptions;
}

namespace p2p::host {

struct HostOptions {
  crypto::PrivateKey identity;
  std::vector<Multiaddr> listenAddrs;
  connmgr::Options connManager;
  // Defaults scaled to this machine's descriptors and memory when unset.
  std::optional<connmgr::ResourceLimits> limits;
  // Security protocols in order of preference.
  std::vector<std::string> security{std::string(upgrader::kTlsProtocol), std::string(upgrader::kNoiseProtocol)};
  std::string agentVersion = "qivpeer/0.1.0";
  std::string protocolVersion;  // sent empty unless set
  // Bounds on one dial attempt and on an inbound handshake.
  Clock::duration dialTimeout = std::chrono::seconds(15);
  Clock::duration handshakeTimeout = std::chrono::seconds(15);
  // An inbound connection that has sent nothing by then is dropped. Three
  // seconds: an honest dialer speaks as soon as its connect completes, so
  // its first bytes come within one round trip, and this leaves room for a
  // slow path and a lost first packet that must be sent again.
  Clock::duration handshakeFirstBytesTimeout = std::chrono::seconds(3);
  // A stream that has not agreed on a protocol by then is reset.
  Clock::duration negotiationTimeout = std::chrono::seconds(10);
  // A stream without the limited-connection marker, to a peer reached
  // only over a limited connection, waits this long at most (or to its
  // context's deadline) for hole punching to bring a direct connection.
  Clock::duration directConnectionWait = std::chrono::seconds(30);
  // Hole punching (DCUtR) over relayed connections, started by create().
  bool holePunching = true;
  // Punch loopback and private addresses too: for hosts on one machine in
  // tests only.
  bool holePunchNonPublicAddrs = false;
  // Set: the host is a Circuit Relay v2 relay with these limits. The relay
  // client (relayed dials, the stop protocol) runs either way.
  std::optional<circuitv2::RelayLimits> relayService;
  // Diagnostic lines of the host (e.g. a listen address that did not
  // open while others did); none when unset.
  std::function<void(const std::string&)> log;
  // Transports beyond TCP, QUIC and WebSocket (an in-memory one in tests),
  // made from the host's settings for byte-stream transports; asked after
  // the built-in ones, and listened on like them.
  std::function<std::vector<std::shared_ptr<swarm::Transport>>(const transports::StreamTransportOptions&)>
      extraTransports;
  // The AutoNAT client, which Host::create always starts.
  autonat::ClientOptions reachability;
  // Answering other peers' AutoNAT dial-back requests: only when set.
  std::optional<autonat::ServerOptions> natService;
  // Map the listen ports at a UPnP or NAT-PMP gateway and advertise the
  // mapped addresses (Host::create only). Off by default: a search for a
  // gateway costs a second of multicast and a default-gateway probe, which
  // tests and tools do not want.
  bool portMapping = false;
};

using StreamHandler = std::function<Task<void>(std::shared_ptr<Stream>)>;

// A part of the host built over its public API (identify, ping; later the
// DHT, relays, hole punching): it registers its own handlers and watches
// the event bus. The host stops its services when it closes.
class Service {
 public:
  virtual ~Service() = default;
  virtual void stop() = 0;
};

enum class Connectedness { NotConnected, Connected, Limited };

Error limitedConnectionError();  // a stream needs a direct connection

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Opens the listen addresses; fails only when none of them opens (the
  // error names every failure). Starts identify and ping.
  static Result<std::shared_ptr<Host>> create(boost::asio::any_io_executor ex, HostOptions options);
  // The same without any service: streams, connections and events only.
  static Result<std::shared_ptr<Host>> createBare(boost::asio::any_io_executor ex, HostOptions options);
  ~Host();

  const PeerId& id() const;
  const crypto::PrivateKey& key() const;
  const HostOptions& options() const;
  boost::asio::any_io_executor executor() const;
  // Advertised addresses: listen addresses expanded to this machine's
  // interface addresses, then confirmed observed addresses, then those of
  // the sources services added (mapped addresses).
  std::vector<Multiaddr> addrs() const;
  // The addresses the listeners are bound to.
  std::vector<Multiaddr> listenAddrs() const;
  // Where `observer` sees us (identify's observed address), told over a
  // connection from `observerAddr` (its remote address), for the address
  // manager's observed source; ignored when that address names no
  // network the observation could count for (a relayed connection).
  void reportObservedAddr(const Multiaddr& observed, const PeerId& observer, const Multiaddr& observerAddr);
  // A further source of advertised addresses (relayed, mapped), after the
  // built-in ones. Its owner calls addrsChanged() when its list changes, so
  // that subscribers (identify push) hear of it.
  void addAddrSource(std::shared_ptr<addrs::AddrSource> source);
  void addrsChanged();

  void setStreamHandler(const std::string& protocol, StreamHandler handler);
  void removeStreamHandler(const std::string& protocol);
  std::vector<std::string> protocols() const;

  // Opens a stream to `peer` speaking the first of `protocols` it agrees
  // to, connecting first if needed. A limited connection is used only when
  // the context carries the limited-connection marker; without it, a peer
  // reached only that way is dialled directly, and failing that the stream
  // waits for a direct connection (hole punching) until the context's
  // deadline or directConnectionWait, then fails with
  // limitedConnectionError().
  Task<Result<std::shared_ptr<Stream>>> newStream(Context ctx, PeerId peer, std::vector<std::string> protocols);
  // Adds the addresses to the peer store and connects. A limited
  // connection counts only when the context carries the limited-connection
  // marker; otherwise the peer is dialled for a direct one.
  Task<Status> connect(Context ctx, PeerInfo info);
  // Measures one ping round trip.
  Task<Result<Clock::duration>> ping(Context ctx, PeerId peer);

  std::vector<PeerId> connectedPeers() const;
  Connectedness connectedness(const PeerId& peer) const;
  std::vector<ConnectionInfo> connections() const;
  // The live connections to a peer (for services that talk over one
  // connection in particular, as identify does).
  std::vector<std::shared_ptr<Connection>> connectionsTo(const PeerId& peer) const;
  // Closes every connection to the peer.
  void closePeer(const PeerId& peer);

  peerstore::PeerStore& peerStore();
  connmgr::ConnectionManager& connManager();
  // Connection, identify and address events (see p2p/core/events.h).
  eventbus::EventBus& eventBus();
  // The network underneath: a transport of its own (a relay circuit) adds
  // its connections with network().addConnection().
  swarm::Swarm& network();

  // The latest verdict published as event::ReachabilityChanged (unknown
  // until the first), for a service that starts after it.
  event::Reachability reachability() const;

  // Runs `service` for the host's life (stopped when the host closes).
  void addService(std::shared_ptr<Service> service);
  // The first running service of type T (the relay client, say), or null.
  template <class T>
  std::shared_ptr<T> findService() const {
    for (auto& s : services())
      if (auto t = std::dynamic_pointer_cast<T>(s)) return t;
    return nullptr;
  }
  const std::vector<std::shared_ptr<Service>>& services() const;
  // The settings byte-stream transports of this host upgrade with (its
  // identity, security protocols, Yamux settings and resource counters),
  // for a transport added later, such as a relay circuit.
  const transports::StreamTransportOptions& streamTransportOptions() const;

  // Closes listeners and connections; pending operations fail.
  void close();
  bool closed() const;

  struct Impl;

 private:
  explicit Host(std::shared_ptr<Impl> impl);
  // Shared with the host's own tasks, which keep it alive until they end.
  std::shared_ptr<Impl> impl_;
};

}  // namespace p2p::host
