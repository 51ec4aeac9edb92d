/*
 * Builds a host out of its identity, address manager, transports, swarm and event bus, then opens
 * and serves streams on its connections. The public class mostly forwards to a shared Impl, which
 * background coroutines keep alive while they run. Connections opened or closed by the swarm come
 * back through callbacks, which emit events, start accepting streams and wake callers waiting for
 * a direct connection. Outgoing streams pick or dial a connection and then agree on a protocol;
 * incoming ones are matched against the handler map. That state is shared without locks, so work
 * arriving from other threads has to be posted to the executor first.
 */
#include "p2p/host/basic/host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/base/context_await.h"
#include "p2p/core/events.h"
#include "p2p/base/notifier.h"
#include "p2p/host/basic/host_impl.h"
#include "p2p/host/basic/interface_addrs.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/host/addrs/interface_source.h"
#include "p2p/net/transports/quic.h"

namespace p2p::host {

// Shared by every path that finds only a limited connection, so callers can recognise the case by
// its ID even after waitForDirect() has wrapped the message.
Error limitedConnectionError() {
  return Error("host.limited", "only a limited connection to the peer exists; a direct one is needed");
}

namespace {

// Received-but-unread stream data of all connections, counted against the
// host's buffered-bytes limit.
class ReceiveBuffers final : public yamux::BufferBudget {
 public:
  // Held weakly, so these buffers do not keep the counter alive. Once it is gone, reservations are
  // refused and releases do nothing.
  explicit ReceiveBuffers(std::weak_ptr<connmgr::ResourceCounter> counter) : counter_(std::move(counter)) {}
  bool reserve(size_t bytes) override {
    auto c = counter_.lock();
    return c && c->reserveMemory(bytes).has_value();
  }
  void release(size_t bytes) override {
    if (auto c = counter_.lock()) c->releaseMemory(bytes);
  }

 private:
  std::weak_ptr<connmgr::ResourceCounter> counter_;
};

// The periodic trim check runs at most this often, so that a silence
// period of zero (every trim allowed) does not turn it into a busy loop.
constexpr Clock::duration kMinTrimInterval = std::chrono::seconds(1);

// What is in a but not in b, in the order of a. Quadratic, which is fine for short address lists.
std::vector<Multiaddr> missingFrom(const std::vector<Multiaddr>& a, const std::vector<Multiaddr>& b) {
  std::vector<Multiaddr> out;
  for (auto& x : a)
    if (std::find(b.begin(), b.end(), x) == b.end()) out.push_back(x);
  return out;
}

}  // namespace

// Reads the certificate, so createBare() has to set that first. Buffers, refused-security record
// and resources are shared pointers: transports given copies of these options still draw on the
// same ones.
transports::StreamTransportOptions Host::Impl::streamTransportOptions() {
  transports::StreamTransportOptions o;
  o.upgrade.identity = opts.identity;
  o.upgrade.security = opts.security;
  o.upgrade.hostCertificate = certificate;
  o.upgrade.verifiedCertificates = verifiedCertificates;
  // Data frames as large as js-libp2p and go-libp2p send (64 KiB). A js
  // receiver answers every Data frame with a window update of its own (a
  // Noise message and a socket write each), so at 16 KiB frames it spent
  // enough on them to halve one-stream throughput from us (bench/host_bench).
  o.upgrade.yamux.session.maxFramePayload = 64 * 1024;
  // The same per-connection stream limit is given to QUIC in createBare(), so it does not depend
  // on the transport.
  o.upgrade.yamux.session.maxStreams = resources->limits().maxStreamsPerConnection;
  o.upgrade.yamux.buffers = std::make_shared<ReceiveBuffers>(resources);
  o.refused = std::make_shared<transports::RefusedSecurity>();
  o.resources = resources;
  o.handshakeTimeout = opts.handshakeTimeout;
  o.handshakeFirstBytesTimeout = opts.handshakeFirstBytesTimeout;
  return o;
}

// Settings are validated before anything is built, and the swarm, certificate and transports have
// to exist before listening starts. An error returns no host.
Result<std::shared_ptr<Host>> Host::createBare(asio::any_io_executor ex, HostOptions options) {
  if (auto st = connmgr::validate(options.connManager); !st) return st.error();
  // Has to be read before options is moved into the Impl below.
  auto limits = options.limits.value_or(connmgr::systemLimits());
  if (auto st = connmgr::validate(limits); !st) return st.error();
  auto impl = std::make_shared<Impl>(ex, std::move(options), limits);
  impl->self = impl->opts.identity.peerId();
  if (auto st = impl->cm.setOptions(impl->opts.connManager); !st) return st.error();
  (void)impl->peers.addPublicKey(impl->self, impl->opts.identity.publicKey());

  // The Impl owns the swarm, the bus and the address sources, and these hold the callbacks below.
  // A strong pointer in them would form a cycle and the Impl would never be freed.
  std::weak_ptr<Impl> weak = impl;
  swarm::SwarmOptions so;
  so.self = impl->self;
  so.dialTimeout = impl->opts.dialTimeout;
  so.ownAddrs = [weak] {
    auto i = weak.lock();
    return i ? i->advertisedAddrs() : std::vector<Multiaddr>{};
  };
  so.onOpened = [weak](const std::shared_ptr<Connection>& c) {
    if (auto i = weak.lock()) i->connectionOpened(c);
  };
  so.onClosed = [weak](const ConnectionInfo& info) {
    if (auto i = weak.lock()) i->connectionClosed(info);
  };
  impl->net = std::make_shared<swarm::Swarm>(ex, std::move(so), impl->peers, impl->cm, impl->resources);

  impl->certificate = std::make_shared<tls::HostCertificate>(impl->opts.identity);
  impl->stream = std::make_unique<transports::StreamTransportOptions>(impl->streamTransportOptions());
  // Refers to the object the Impl keeps, which Host::streamTransportOptions() also hands out, so
  // transports added later can share the same settings.
  const auto& stream = *impl->stream;
  impl->net->addTransport(transports::makeTcpTransport(ex, stream));
  quic::EndpointOptions q;
  q.identity = impl->opts.identity;
  q.certificate = impl->certificate;
  q.verified = impl->verifiedCertificates;
  q.maxStreams = limits.maxStreamsPerConnection;
  q.handshakeTimeout = impl->opts.handshakeTimeout;
  impl->net->addTransport(transports::makeQuicTransport(ex, std::move(q)));
  impl->net->addTransport(transports::makeWebSocketTransport(ex, stream));
  if (impl->opts.extraTransports)
    for (auto& t : impl->opts.extraTransports(stream)) impl->net->addTransport(std::move(t));

  // Listening can succeed although some addresses did not open; those are only logged, and
  // creation goes on.
  std::string failures;
  if (auto st = impl->net->listen(impl->opts.listenAddrs, &failures); !st) return st.error();
  if (!failures.empty() && impl->opts.log) impl->opts.log("some listen addresses did not open: " + failures);

  auto listen = [weak] {
    auto i = weak.lock();
    return i ? i->net->listenAddrs() : std::vector<Multiaddr>{};
  };
  impl->addrManager.addSource(std::make_shared<addrs::InterfaceSource>(listen));
  impl->observed = std::make_shared<addrs::ObservedSource>(listen);
  impl->addrManager.addSource(impl->observed);
  // The starting addresses become the baseline without an event, so the first announcement reports
  // only what differs from them.
  std::vector<Multiaddr> initial;
  (void)impl->addrManager.changed(initial);
  impl->lastAnnounced = std::move(initial);
  impl->reachabilityWatch = impl->bus.onEvent<event::ReachabilityChanged>([weak](const event::ReachabilityChanged& e) {
    if (auto i = weak.lock()) i->reachability = e.reachability;
  });
  // The loop holds the Impl strongly until the host closes. It starts after the last step that can
  // fail, so a failed creation leaves no coroutine keeping the Impl alive.
  asio::co_spawn(ex, [impl] { return impl->trimLoop(); }, asio::detached);
  return std::shared_ptr<Host>(new Host(std::move(impl)));
}

Host::Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closing here is what ends the trim loop; merely dropping the pointer would leave the Impl alive,
// held by its own coroutine.
Host::~Host() { close(); }

const PeerId& Host::id() const { return impl_->self; }
const crypto::PrivateKey& Host::key() const { return impl_->opts.identity; }
const HostOptions& Host::options() const { return impl_->opts; }
asio::any_io_executor Host::executor() const { return impl_->ex; }

// An observation counts together with the network its observer sits in; without one it is dropped.
// Addresses are announced again only when the source reports that the observation made a
// difference.
void Host::reportObservedAddr(const Multiaddr& observed, const PeerId& observer, const Multiaddr& observerAddr) {
  auto network = addrs::observerNetwork(observerAddr);
  if (!network) return;
  if (impl_->observed->observe(observed, {observer, std::move(*network)}, impl_->addrManager.now()))
    impl_->announceAddrs();
}

void Host::addAddrSource(std::shared_ptr<addrs::AddrSource> source) {
  impl_->addrManager.addSource(std::move(source));
  impl_->announceAddrs();
}

void Host::addrsChanged() {
  if (!impl_->closed) impl_->announceAddrs();
}

event::Reachability Host::reachability() const { return impl_->reachability; }

void Host::addService(std::shared_ptr<Service> service) {
  // close() has already gone through the list, so a late service would never be stopped if it were
  // merely stored.
  if (impl_->closed) return service->stop();
  impl_->services.push_back(std::move(service));
}
const std::vector<std::shared_ptr<Service>>& Host::services() const { return impl_->services; }
const transports::StreamTransportOptions& Host::streamTransportOptions() const { return *impl_->stream; }

std::vector<Multiaddr> Host::addrs() const { return impl_->advertisedAddrs(); }
std::vector<Multiaddr> Host::listenAddrs() const { return impl_->net->listenAddrs(); }

// Replaces an earlier handler for the same protocol. Streams already being handled keep the copy
// they started with.
void Host::setStreamHandler(const std::string& protocol, StreamHandler handler) {
  impl_->handlers[protocol] = std::move(handler);
  impl_->bus.emit(event::LocalProtocolsChanged{protocols()});
}

void Host::removeStreamHandler(const std::string& protocol) {
  impl_->handlers.erase(protocol);
  impl_->bus.emit(event::LocalProtocolsChanged{protocols()});
}

std::vector<std::string> Host::protocols() const {
  std::vector<std::string> out;
  for (auto& [p, h] : impl_->handlers) out.push_back(p);
  return out;
}

Task<Result<std::shared_ptr<Stream>>> Host::newStream(Context ctx, PeerId peer, std::vector<std::string> protocols) {
  auto impl = impl_;
  co_return co_await impl->newStream(std::move(ctx), std::move(peer), std::move(protocols));
}

// Uses an existing connection if the context accepts it, else dials, and as a last resort waits
// for a direct connection while a limited one exists. Protocols are negotiated only once a stream
// is open.
Task<Result<std::shared_ptr<Stream>>> Host::Impl::newStream(Context ctx, PeerId peer, std::vector<std::string> protocols) {
  auto impl = shared_from_this();
  if (impl->closed) co_return fail("host closed");
  if (peer == impl->self) co_return fail("cannot open a stream to ourselves");
  if (protocols.empty()) co_return fail("no protocol given");
  bool allowLimited = ctx.limitedReason().has_value();
  auto conn = impl->net->bestConnection(peer, allowLimited);
  if (!conn) {
    auto dialed = co_await impl->net->dialPeer(ctx, peer);
    if (dialed) {
      conn = *dialed;
    } else if (!ctx.directOnly() && impl->net->bestConnection(peer, true)) {
      // Only a limited connection, and the peer cannot be dialled: hole
      // punching may still bring a direct connection over it.
      auto direct = co_await impl->waitForDirect(ctx, peer);
      if (!direct) co_return direct.error();
      conn = *direct;
    } else {
      co_return dialed.error();
    }
  }
  // A dial may itself yield a limited connection, so the result is checked again and not just the
  // first lookup.
  if (conn->info().limited() && !allowLimited) co_return limitedConnectionError();
  auto s = co_await conn->openStream(ctx);
  if (!s) co_return s.error();
  co_return co_await selectProtocol(ctx, *s, protocols);
}

// The addresses are stored even when a connection already exists. Unlike newStream(), a failed
// dial is returned at once, without waiting for a direct connection to come over a limited one.
Task<Status> Host::connect(Context ctx, PeerInfo info) {
  auto impl = impl_;
  if (info.id == impl->self) co_return fail("cannot connect to ourselves");
  if (!info.addrs.empty())
    (void)impl->peers.addAddrs(info.id, info.addrs, peerstore::kTempAddrTTL);
  bool allowLimited = ctx.limitedReason().has_value();
  if (impl->net->bestConnection(info.id, allowLimited)) co_return Status{};
  auto c = co_await impl->net->dialPeer(ctx, info.id);
  if (!c) co_return c.error();
  if ((*c)->info().limited() && !allowLimited) co_return limitedConnectionError();
  co_return Status{};
}

std::vector<PeerId> Host::connectedPeers() const { return impl_->net->connectedPeers(); }

// One direct connection is enough for Connected: two limited ones and a direct one give Connected,
// the two alone give Limited.
Connectedness Host::connectedness(const PeerId& peer) const {
  auto list = impl_->net->connectionsTo(peer);
  if (list.empty()) return Connectedness::NotConnected;
  for (auto& c : list)
    if (!c->info().limited()) return Connectedness::Connected;
  return Connectedness::Limited;
}

std::vector<ConnectionInfo> Host::connections() const { return impl_->net->connections(); }
std::vector<std::shared_ptr<Connection>> Host::connectionsTo(const PeerId& peer) const {
  return impl_->net->connectionsTo(peer);
}

void Host::closePeer(const PeerId& peer) { impl_->net->closePeer(peer); }

peerstore::PeerStore& Host::peerStore() { return impl_->peers; }
connmgr::ConnectionManager& Host::connManager() { return impl_->cm; }
eventbus::EventBus& Host::eventBus() { return impl_->bus; }
swarm::Swarm& Host::network() { return *impl_->net; }

// Order matters: services stop while the network and bus still exist, and the bus closes last so
// that events from closing connections can still go out.
void Host::close() {
  auto& i = *impl_;
  if (i.closed) return;
  // Set before anything is cancelled, so that coroutines woken by the cancellation see it, and a
  // nested close() returns at once.
  i.closed = true;
  i.lifetime.cancel();
  i.trimTimer.cancel();
  // Moved out first, so that nothing a service does to the host's list while stopping can disturb
  // this loop.
  auto services = std::move(i.services);
  for (auto& s : services) s->stop();
  i.net->close();
  i.bus.close();
}

bool Host::closed() const { return impl_->closed; }

// --- Impl: connections ----------------------------------------------------

std::vector<Multiaddr> Host::Impl::advertisedAddrs() const { return addrManager.advertised(); }

void Host::Impl::announceAddrs() {
  std::vector<Multiaddr> before = lastAnnounced, now;
  if (!addrManager.changed(now)) return;
  // Updated before the event goes out, so a subscriber that triggers another announcement compares
  // against the new list. Going from {A, B} to {B, C} reports C as added and A as removed.
  lastAnnounced = now;
  bus.emit(event::LocalAddressesChanged{now, missingFrom(now, before), missingFrom(before, now)});
}

void Host::Impl::connectionOpened(const std::shared_ptr<Connection>& conn) {
  auto self = shared_from_this();
  asio::co_spawn(ex, [self, conn] { return self->serveStreams(conn); }, asio::detached);
  bus.emit(event::ConnectionOpened{conn->info(), conn});
  wakeDirectWaiters();
}

// Waiters are woken on a close too: one whose limited connection has just gone can fail now
// instead of sitting out its deadline.
void Host::Impl::connectionClosed(const ConnectionInfo& info) {
  bus.emit(event::ConnectionClosed{info});
  wakeDirectWaiters();
}

// Wakes all waiters whatever the peer; each rechecks its own. Entries of finished waits have
// expired and are dropped here, and the loop runs over a copy so that changes to the list cannot
// invalidate it.
void Host::Impl::wakeDirectWaiters() {
  std::erase_if(directWaiters, [](auto& w) { return w.expired(); });
  auto waiters = directWaiters;
  for (auto& w : waiters)
    if (auto n = w.lock()) n->notify();
}

Task<Result<std::shared_ptr<Connection>>> Host::Impl::waitForDirect(Context ctx, PeerId peer) {
  auto self = shared_from_this();
  auto woken = std::make_shared<Notifier>(ex);
  directWaiters.push_back(woken);
  // Without a deadline of the caller's, the wait still ends: a punch that
  // has not succeeded by then will not.
  auto deadline = Clock::now() + opts.directConnectionWait;
  // The earlier limit wins: with 5 s configured and 3 s left to the caller, the wait ends after 3
  // s.
  if (auto d = ctx.deadline()) deadline = std::min(deadline, *d);
  // A context may be cancelled from any thread; the wake-up runs here.
  std::weak_ptr<Notifier> weakWoken = woken;
  // Captures a copy of the executor and a weak pointer, not the Impl, so cancelling from another
  // thread touches no host state and may come after the wait has ended.
  auto cancelled = ctx.onCancel([weakWoken, ex = ex] {
    asio::post(ex, [weakWoken] {
      if (auto n = weakWoken.lock()) n->notify();
    });
  });
  // The state is checked before each wait, so a connection that came before this waiter registered
  // is not missed. A direct connection is returned even if the context has ended meanwhile.
  for (;;) {
    if (closed) co_return fail("host closed");
    if (auto c = net->bestConnection(peer, false)) co_return c;
    if (!net->bestConnection(peer, true))
      co_return limitedConnectionError().wrap("the limited connection closed before a direct one came");
    if (ctx.done()) break;
    if (!co_await woken->wait(deadline)) break;
  }
  co_return limitedConnectionError().wrap("no direct connection came before the deadline");
}

Task<void> Host::Impl::trimLoop() {
  auto self = shared_from_this();
  while (!closed) {
    // Read anew each round, so a changed silence period takes effect from the next one. A period
    // of 0 gives 1 s, one of 10 s stays 10 s.
    trimTimer.expires_after(std::max(cm.options().silencePeriod, kMinTrimInterval));
    auto [ec] = co_await trimTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The flag ends the loop, not the timer's error code: close() sets it before cancelling the
    // timer.
    if (closed) break;
    net->trim();
    peers.collectGarbage();
    // Interfaces come and go, observed addresses expire: services hear of it.
    announceAddrs();
  }
}

// Runs for as long as the connection yields streams. Each gets a coroutine of its own, so a slow
// negotiation or a long handler does not hold up the next stream.
Task<void> Host::Impl::serveStreams(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await conn->acceptStream();
    if (!s) break;
    asio::co_spawn(ex, [self, s = *s] { return self->handleStream(s); }, asio::detached);
  }
}

Task<void> Host::Impl::handleStream(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  std::vector<std::string> supported;
  for (auto& [p, h] : handlers) supported.push_back(p);
  // Bounds the negotiation only, so a silent peer cannot hold the stream open. It is lifted before
  // the handler runs, which may then take as long as it needs.
  s->setDeadline(Clock::now() + opts.negotiationTimeout);
  auto accepted = co_await acceptProtocol(s, supported);
  if (!accepted) {
    co_await refuseStream(s);
    co_return;
  }
  s->setDeadline(std::nullopt);
  // Looked up again because the map may have changed during the negotiation; the list offered was
  // a snapshot.
  auto it = handlers.find(accepted->protocol);
  if (it == handlers.end()) {  // removed while negotiating
    s->reset();
    co_return;
  }
  // A copy, because the entry may be replaced or erased while the handler is suspended, which
  // would destroy the function it is running from.
  StreamHandler handler = it->second;
  co_await handler(accepted->stream);
}

}  // namespace p2p::host
