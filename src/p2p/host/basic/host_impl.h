#pragma once
// The host's state: stream handlers, peer store, connection manager, event
// bus, address manager and the services started on it. The network below
// (transports, listeners, connection table, dialler) is the swarm's.
// Internal to the host.
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "p2p/core/events.h"
#include "p2p/host/basic/host.h"
#include "p2p/host/addrs/addr_manager.h"
#include "p2p/host/addrs/observed_source.h"
#include "p2p/host/eventbus/event_bus.h"
#include "p2p/net/swarm/swarm.h"
#include "p2p/net/transports/tcp.h"
#include "p2p/security/tls/host_certificate.h"
#include "p2p/security/tls/verified_certificates.h"

namespace p2p {
class Notifier;
}

namespace p2p::host {

namespace asio = boost::asio;

struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  Impl(asio::any_io_executor ex, HostOptions opts, connmgr::ResourceLimits limits)
      : ex(ex),
        opts(std::move(opts)),
        resources(std::make_shared<connmgr::ResourceCounter>(limits)),
        bus(ex),
        trimTimer(ex) {}

  asio::any_io_executor ex;
  HostOptions opts;
  PeerId self;
  peerstore::PeerStore peers;
  connmgr::ConnectionManager cm;
  std::shared_ptr<connmgr::ResourceCounter> resources;
  eventbus::EventBus bus;
  std::shared_ptr<swarm::Swarm> net;
  std::shared_ptr<tls::HostCertificate> certificate;
  std::shared_ptr<tls::VerifiedCertificates> verifiedCertificates = std::make_shared<tls::VerifiedCertificates>();
  std::map<std::string, StreamHandler, std::less<>> handlers;
  addrs::AddrManager addrManager;
  std::shared_ptr<addrs::ObservedSource> observed;
  std::vector<Multiaddr> lastAnnounced;  // the set last told on the bus
  std::vector<std::shared_ptr<Service>> services;
  // Made once, so every transport of the host shares its refused-TLS list.
  std::unique_ptr<transports::StreamTransportOptions> stream;
  // The last verdict on the bus, kept by a watch of the host's own.
  event::Reachability reachability = event::Reachability::Unknown;
  eventbus::Watch reachabilityWatch;
  Context lifetime = Context::background().withCancel();
  bool closed = false;
  asio::steady_timer trimTimer;
  std::vector<std::weak_ptr<Notifier>> directWaiters;

  // host.cpp
  transports::StreamTransportOptions streamTransportOptions();
  std::vector<Multiaddr> advertisedAddrs() const;
  // Tells subscribers when the advertised set is not the one last told.
  void announceAddrs();
  Task<Result<std::shared_ptr<Stream>>> newStream(Context ctx, PeerId peer, std::vector<std::string> protocols);
  void connectionOpened(const std::shared_ptr<Connection>& conn);
  void connectionClosed(const ConnectionInfo& info);
  // A stream without the limited-connection marker, to a peer reached
  // only over a limited connection, waits here for a direct one.
  Task<Result<std::shared_ptr<Connection>>> waitForDirect(Context ctx, PeerId peer);
  void wakeDirectWaiters();
  Task<void> serveStreams(std::shared_ptr<Connection> conn);
  Task<void> handleStream(std::shared_ptr<Stream> s);
  Task<void> trimLoop();

};

}  // namespace p2p::host
