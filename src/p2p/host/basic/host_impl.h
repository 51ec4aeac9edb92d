#pragma once
// The host's state, shared by its parts (connections, dialling, identify,
// ping). Internal to the host.
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "p2p/base/notifier.h"
#include "p2p/host/basic/black_hole_detector.h"
#include "p2p/host/basic/host.h"
#include "p2p/net/upgrader/upgrader.h"
#include "p2p/transport/quic/quic_transport.h"
#include "p2p/transport/tcp/tcp_transport.h"

namespace p2p::host {

namespace asio = boost::asio;

// One dial to a peer at a time; later callers wait for its outcome. The
// dial lives only as long as somebody waits for it: when the last waiter
// has gone (its context ended or was cancelled) `ctx` is cancelled, which
// ends the attempts in flight and closes their sockets. A caller joining
// late thus extends the dial by its own context and no further, and the
// dial's own limit (HostOptions::dialTimeout) caps it for everyone.
struct PendingDial {
  PendingDial(const asio::any_io_executor& ex, Context ctx) : done(ex, Clock::time_point::max()), ctx(std::move(ctx)) {}
  std::optional<Result<std::shared_ptr<Connection>>> result;
  asio::steady_timer done;  // cancelled when the result is in: wakes every waiter
  Context ctx;
  size_t waiters = 0;
};

// Our addresses as peers see them, from identify. An IP seen by enough
// distinct peers is advertised with our listen port.
struct ObservedAddrs {
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kConfirmations = 2;
  static constexpr Clock::duration kLifetime = std::chrono::minutes(30);
  struct Entry {
    std::set<PeerId> observers;
    Clock::time_point lastSeen;
  };
  std::map<Multiaddr, Entry> entries;  // keyed by the thin-waist address (ip + tcp port)
  // Returns true when `addr` became confirmed by this observation.
  bool observe(const Multiaddr& addr, const PeerId& observer, Clock::time_point now);
  std::vector<Multiaddr> confirmed(Clock::time_point now) const;
};

struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  Impl(asio::any_io_executor ex, HostOptions opts, connmgr::ResourceLimits limits)
      : ex(ex), opts(std::move(opts)), resources(limits), pushTimer(ex), trimTimer(ex) {}

  asio::any_io_executor ex;
  HostOptions opts;
  PeerId self;
  peerstore::PeerStore peers;
  connmgr::ConnectionManager cm;
  connmgr::ResourceCounter resources;
  upgrader::UpgraderConfig upgrade;
  std::vector<std::unique_ptr<tcp::TcpListener>> listeners;
  // QUIC endpoints: the listening ones, whose sockets outgoing QUIC dials
  // share, then at most one dial-only endpoint per address family.
  std::vector<std::shared_ptr<quic::Endpoint>> quicEndpoints;
  std::shared_ptr<tls::HostCertificate> certificate;
  // Dials over UDP and over IPv6 that a network may silently drop.
  BlackHoleDetector udpBlackHole, ipv6BlackHole;
  std::map<std::string, StreamHandler, std::less<>> handlers;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Connection>>> conns;
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> dials;
  std::set<PeerId> refusedTls;  // peers that answered "na" to TLS
  ObservedAddrs observed;
  Context lifetime = Context::background().withCancel();
  bool closed = false;
  // Identify: the sequence number of our signed peer record, raised when
  // our addresses change, and a pending push of changes.
  uint64_t recordSeq = 0;
  std::vector<Multiaddr> lastAdvertised;
  bool pushScheduled = false;
  asio::steady_timer pushTimer;
  asio::steady_timer trimTimer;

  // host.cpp
  std::vector<Multiaddr> advertisedAddrs() const;
  Task<Result<std::shared_ptr<Stream>>> newStream(Context ctx, PeerId peer, std::vector<std::string> protocols);
  std::shared_ptr<Connection> bestConnection(const PeerId& peer, bool allowLimited) const;
  // Refuses (and closes) a connection past the resource limits.
  Status addConnection(std::shared_ptr<Connection> conn);
  void removeConnection(Connection& conn);
  void trimConnections();
  Task<void> serveStreams(std::shared_ptr<Connection> conn);
  Task<void> handleStream(std::shared_ptr<Stream> s);
  Task<void> trimLoop();

  // inbound_tcp.cpp
  Task<void> acceptLoop(tcp::TcpListener* listener);
  // `source`: what the pending handshake counts against (inbound_source.h).
  Task<void> handshakeInbound(std::unique_ptr<tcp::TcpConn> raw, std::string source);

  // quic_host.cpp
  quic::EndpointOptions quicOptions(bool acceptInbound);
  Status listenQuic(const Multiaddr& addr);
  Result<std::shared_ptr<quic::Endpoint>> quicEndpointFor(const Multiaddr& addr);
  Task<Result<std::shared_ptr<Connection>>> dialQuic(Context ctx, Multiaddr addr, PeerId peer);
  Task<void> quicAcceptLoop(std::shared_ptr<quic::Endpoint> endpoint);
  // Whether a dial to `addr` may go ahead given the black-hole detectors,
  // and the outcome of one that went ahead.
  bool blackHoleAllows(const Multiaddr& addr);
  void recordDialOutcome(const Multiaddr& addr, bool success);

  // dial.cpp
  Task<Result<std::shared_ptr<Connection>>> dialPeer(Context ctx, PeerId peer);
  // A waiter of `pending` has gone; the last one ends the dial.
  void leaveDial(const PeerId& peer, const std::shared_ptr<PendingDial>& pending);
  void abandonDial(const PeerId& peer, const std::shared_ptr<PendingDial>& pending);
  Task<void> runDial(PeerId peer, std::shared_ptr<PendingDial> pending);
  Task<Result<std::shared_ptr<Connection>>> dialAddr(Context ctx, Multiaddr addr, PeerId peer);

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
