#pragma once
// The host's state, shared by its parts (streams, identify, ping). The
// network below it (transports, listeners, connection table, dialler) is
// the swarm's. Internal to the host.
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "p2p/core/events.h"
#include "p2p/host/basic/host.h"
#include "p2p/host/basic/observed_addrs.h"
#include "p2p/host/eventbus/event_bus.h"
#include "p2p/net/swarm/swarm.h"
#include "p2p/net/transports/tcp.h"
#include "p2p/security/tls/host_certificate.h"

namespace p2p::host {

namespace asio = boost::asio;

struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  Impl(asio::any_io_executor ex, HostOptions opts, connmgr::ResourceLimits limits)
      : ex(ex),
        opts(std::move(opts)),
        resources(std::make_shared<connmgr::ResourceCounter>(limits)),
        bus(ex),
        pushTimer(ex),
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
  std::map<std::string, StreamHandler, std::less<>> handlers;
  ObservedAddrs observed;
  Context lifetime = Context::background().withCancel();
  bool closed = false;
  // Identify: the sequence number of our signed peer record, raised when
  // our addresses change, and a pending push of changes.
  uint64_t recordSeq = 0;
  std::vector<Multiaddr> lastAdvertised;
  // The advertised set last announced on the event bus.
  std::vector<Multiaddr> lastAnnounced;
  bool pushScheduled = false;
  asio::steady_timer pushTimer;
  asio::steady_timer trimTimer;

  // host.cpp
  transports::StreamTransportOptions streamTransportOptions();
  std::vector<Multiaddr> advertisedAddrs() const;
  // Tells subscribers when the advertised set is not the one last told.
  void announceAddrs();
  Task<Result<std::shared_ptr<Stream>>> newStream(Context ctx, PeerId peer, std::vector<std::string> protocols);
  void connectionOpened(const std::shared_ptr<Connection>& conn);
  void connectionClosed(const ConnectionInfo& info);
  Task<void> serveStreams(std::shared_ptr<Connection> conn);
  Task<void> handleStream(std::shared_ptr<Stream> s);
  Task<void> trimLoop();

  // identify_service.cpp
  void registerIdentify();
  Task<void> identifyPeer(std::shared_ptr<Connection> conn);
  Task<void> serveIdentify(std::shared_ptr<Stream> s);
  Task<void> serveIdentifyPush(std::shared_ptr<Stream> s);
  void schedulePush();
  Task<void> pushLoop();
  uint64_t currentRecordSeq();

  // ping_service.cpp
  void registerPing();
  Task<void> servePing(std::shared_ptr<Stream> s);
  Task<Result<Clock::duration>> pingOnce(Context ctx, PeerId peer);
};

}  // namespace p2p::host
