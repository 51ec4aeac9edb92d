#pragma once
// The libp2p host: identity, listeners, connections, streams, peer store,
// connection manager, identify and ping. Every method is called on the
// host's executor (the node runs one event loop); stream handlers run there
// too, each in a task of its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/context.h"
#include "p2p/core/connection.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/peerstore/peer_store.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/net/connmgr/conn_manager.h"
#include "p2p/net/connmgr/resource_limits.h"

namespace p2p::host {

struct HostOptions {
  crypto::PrivateKey identity;
  std::vector<Multiaddr> listenAddrs;
  connmgr::Options connManager;
  // Defaults scaled to this machine's descriptors and memory when unset.
  std::optional<connmgr::ResourceLimits> limits;
  // Security protocols in order of preference.
  std::vector<std::string> security{"/tls/1.0.0", "/noise"};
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
  // Diagnostic lines of the host (e.g. a listen address that did not
  // open while others did); none when unset.
  std::function<void(const std::string&)> log;
};

using StreamHandler = std::function<Task<void>(std::shared_ptr<Stream>)>;

enum class Connectedness { NotConnected, Connected, Limited };

Error limitedConnectionError();  // a stream needs a direct connection

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Opens the listen addresses; fails only when none of them opens (the
  // error names every failure).
  static Result<std::shared_ptr<Host>> create(boost::asio::any_io_executor ex, HostOptions options);
  ~Host();

  const PeerId& id() const;
  const crypto::PrivateKey& key() const;
  // Advertised addresses: listen addresses expanded to this machine's
  // interface addresses, then confirmed observed addresses.
  std::vector<Multiaddr> addrs() const;
  // The addresses the listeners are bound to.
  std::vector<Multiaddr> listenAddrs() const;

  void setStreamHandler(const std::string& protocol, StreamHandler handler);
  void removeStreamHandler(const std::string& protocol);
  std::vector<std::string> protocols() const;

  // Opens a stream to `peer` speaking the first of `protocols` it agrees
  // to, connecting first if needed. A limited connection is used only when
  // the context carries the limited-connection marker.
  Task<Result<std::shared_ptr<Stream>>> newStream(Context ctx, PeerId peer, std::vector<std::string> protocols);
  // Adds the addresses to the peer store and connects.
  Task<Status> connect(Context ctx, PeerInfo info);
  // Measures one ping round trip.
  Task<Result<Clock::duration>> ping(Context ctx, PeerId peer);

  std::vector<PeerId> connectedPeers() const;
  Connectedness connectedness(const PeerId& peer) const;
  std::vector<ConnectionInfo> connections() const;
  // Closes every connection to the peer.
  void closePeer(const PeerId& peer);

  peerstore::PeerStore& peerStore();
  connmgr::ConnectionManager& connManager();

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
