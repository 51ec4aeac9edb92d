#include "p2p/host/basic/host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/base/context_await.h"
#include "p2p/host/basic/host_impl.h"
#include "p2p/host/basic/interface_addrs.h"
#include "p2p/host/basic/negotiated_stream.h"

namespace p2p::host {

Error limitedConnectionError() {
  return Error("host.limited", "only a limited connection to the peer exists; a direct one is needed");
}

namespace {

// Received-but-unread stream data of all connections, counted against the
// host's buffered-bytes limit.
class ReceiveBuffers final : public yamux::BufferBudget {
 public:
  explicit ReceiveBuffers(std::weak_ptr<Host::Impl> host) : host_(std::move(host)) {}
  bool reserve(size_t bytes) override {
    auto h = host_.lock();
    return h && h->resources.reserveMemory(bytes).has_value();
  }
  void release(size_t bytes) override {
    if (auto h = host_.lock()) h->resources.releaseMemory(bytes);
  }

 private:
  std::weak_ptr<Host::Impl> host_;
};

connmgr::Direction toConnmgr(Direction d) {
  return d == Direction::Inbound ? connmgr::Direction::Inbound : connmgr::Direction::Outbound;
}

// The periodic trim check runs at most this often, so that a silence
// period of zero (every trim allowed) does not turn it into a busy loop.
constexpr Clock::duration kMinTrimInterval = std::chrono::seconds(1);
}  // namespace

Result<std::shared_ptr<Host>> Host::create(asio::any_io_executor ex, HostOptions options) {
  if (auto st = connmgr::validate(options.connManager); !st) return st.error();
  auto limits = options.limits.value_or(connmgr::systemLimits());
  if (auto st = connmgr::validate(limits); !st) return st.error();
  auto impl = std::make_shared<Impl>(ex, std::move(options), limits);
  impl->self = impl->opts.identity.peerId();
  if (auto st = impl->cm.setOptions(impl->opts.connManager); !st) return st.error();
  (void)impl->peers.addPublicKey(impl->self, impl->opts.identity.publicKey());

  impl->upgrade.identity = impl->opts.identity;
  impl->upgrade.security = impl->opts.security;
  // Data frames as large as js-libp2p and go-libp2p send (64 KiB). A js
  // receiver answers every Data frame with a window update of its own (a
  // Noise message and a socket write each), so at 16 KiB frames it spent
  // enough on them to halve one-stream throughput from us (bench/host_bench).
  impl->upgrade.yamux.session.maxFramePayload = 64 * 1024;
  impl->upgrade.yamux.session.maxStreams = limits.maxStreamsPerConnection;
  std::weak_ptr<Impl> weak = impl;
  impl->upgrade.yamux.buffers = std::make_shared<ReceiveBuffers>(weak);
  impl->upgrade.yamux.onClosed = [weak](Connection& c) {
    if (auto i = weak.lock()) i->removeConnection(c);
  };

  impl->certificate = std::make_shared<tls::HostCertificate>(impl->opts.identity);
  std::string failures;
  for (const auto& addr : impl->opts.listenAddrs) {
    if (quic::isListenAddr(addr)) {
      if (auto st = impl->listenQuic(addr); !st) failures += (failures.empty() ? "" : "; ") + st.error().message;
      continue;
    }
    auto l = tcp::TcpListener::listen(ex, addr);
    if (!l) {
      failures += (failures.empty() ? "" : "; ") + l.error().message;
      continue;
    }
    impl->listeners.push_back(std::move(*l));
  }
  if (impl->listeners.empty() && impl->quicEndpoints.empty() && !impl->opts.listenAddrs.empty())
    return fail("failed to listen on any addresses: " + failures);
  if (!failures.empty() && impl->opts.log) impl->opts.log("some listen addresses did not open: " + failures);

  impl->registerIdentify();
  impl->registerPing();
  impl->lastAdvertised = impl->advertisedAddrs();
  impl->recordSeq = impl->currentRecordSeq();
  for (auto& l : impl->listeners)
    asio::co_spawn(ex, [impl, l = l.get()] { return impl->acceptLoop(l); }, asio::detached);
  for (auto& q : impl->quicEndpoints)
    asio::co_spawn(ex, [impl, q] { return impl->quicAcceptLoop(q); }, asio::detached);
  asio::co_spawn(ex, [impl] { return impl->trimLoop(); }, asio::detached);
  return std::shared_ptr<Host>(new Host(std::move(impl)));
}

Host::Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Host::~Host() { close(); }

const PeerId& Host::id() const { return impl_->self; }
const crypto::PrivateKey& Host::key() const { return impl_->opts.identity; }
std::vector<Multiaddr> Host::addrs() const { return impl_->advertisedAddrs(); }

std::vector<Multiaddr> Host::listenAddrs() const {
  std::vector<Multiaddr> out;
  for (auto& l : impl_->listeners) out.push_back(l->addr());
  for (auto& q : impl_->quicEndpoints)
    if (q->listening()) out.push_back(q->addr());
  return out;
}

void Host::setStreamHandler(const std::string& protocol, StreamHandler handler) {
  impl_->handlers[protocol] = std::move(handler);
  impl_->schedulePush();
}

void Host::removeStreamHandler(const std::string& protocol) {
  impl_->handlers.erase(protocol);
  impl_->schedulePush();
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

Task<Result<std::shared_ptr<Stream>>> Host::Impl::newStream(Context ctx, PeerId peer, std::vector<std::string> protocols) {
  auto impl = shared_from_this();
  if (impl->closed) co_return fail("host closed");
  if (peer == impl->self) co_return fail("cannot open a stream to ourselves");
  if (protocols.empty()) co_return fail("no protocol given");
  bool allowLimited = ctx.limitedReason().has_value();
  auto conn = impl->bestConnection(peer, allowLimited);
  if (!conn) {
    auto dialed = co_await impl->dialPeer(ctx, peer);
    if (!dialed) co_return dialed.error();
    conn = *dialed;
  }
  if (conn->info().limited && !allowLimited) co_return limitedConnectionError();
  auto s = co_await conn->openStream(ctx);
  if (!s) co_return s.error();
  co_return co_await selectProtocol(ctx, *s, protocols);
}

Task<Status> Host::connect(Context ctx, PeerInfo info) {
  auto impl = impl_;
  if (info.id == impl->self) co_return fail("cannot connect to ourselves");
  if (!info.addrs.empty())
    (void)impl->peers.addAddrs(info.id, info.addrs, peerstore::kTempAddrTTL);
  if (impl->bestConnection(info.id, true)) co_return Status{};
  auto c = co_await impl->dialPeer(ctx, info.id);
  if (!c) co_return c.error();
  co_return Status{};
}

Task<Result<Clock::duration>> Host::ping(Context ctx, PeerId peer) {
  auto impl = impl_;
  co_return co_await impl->pingOnce(ctx, peer);
}

std::vector<PeerId> Host::connectedPeers() const {
  std::vector<PeerId> out;
  for (auto& [p, list] : impl_->conns)
    if (!list.empty()) out.push_back(p);
  return out;
}

Connectedness Host::connectedness(const PeerId& peer) const {
  auto it = impl_->conns.find(peer);
  if (it == impl_->conns.end() || it->second.empty()) return Connectedness::NotConnected;
  for (auto& c : it->second)
    if (!c->info().limited) return Connectedness::Connected;
  return Connectedness::Limited;
}

std::vector<ConnectionInfo> Host::connections() const {
  std::vector<ConnectionInfo> out;
  for (auto& [p, list] : impl_->conns)
    for (auto& c : list) out.push_back(c->info());
  return out;
}

void Host::closePeer(const PeerId& peer) {
  auto it = impl_->conns.find(peer);
  if (it == impl_->conns.end()) return;
  auto list = it->second;
  for (auto& c : list) c->close();
}

peerstore::PeerStore& Host::peerStore() { return impl_->peers; }
connmgr::ConnectionManager& Host::connManager() { return impl_->cm; }

void Host::close() {
  auto& i = *impl_;
  if (i.closed) return;
  i.closed = true;
  i.lifetime.cancel();
  for (auto& l : i.listeners) l->close();
  for (auto& q : i.quicEndpoints) q->close();
  i.pushTimer.cancel();
  i.trimTimer.cancel();
  auto all = i.conns;
  for (auto& [p, list] : all)
    for (auto& c : list) c->close();
  for (auto& [p, d] : i.dials) d->done.cancel();
}

bool Host::closed() const { return impl_->closed; }

// --- Impl: connections ----------------------------------------------------

std::vector<Multiaddr> Host::Impl::advertisedAddrs() const {
  std::vector<Multiaddr> bound;
  for (auto& l : listeners) bound.push_back(l->addr());
  for (auto& q : quicEndpoints)
    if (q->listening()) bound.push_back(q->addr());
  auto out = expandListenAddrs(bound);
  for (auto& a : observed.confirmed(Clock::now()))
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::shared_ptr<Connection> Host::Impl::bestConnection(const PeerId& peer, bool allowLimited) const {
  auto it = conns.find(peer);
  if (it == conns.end()) return nullptr;
  std::shared_ptr<Connection> limited;
  for (auto& c : it->second) {
    if (c->isClosed()) continue;
    if (!c->info().limited) return c;
    limited = c;
  }
  return allowLimited ? limited : nullptr;
}

Status Host::Impl::addConnection(std::shared_ptr<Connection> conn) {
  if (closed) {
    conn->close();
    return fail("host closed");
  }
  auto dir = conn->info().direction;
  if (auto st = resources.acquireConnection(toConnmgr(dir)); !st) {
    conn->close();
    return st;
  }
  const PeerId& peer = conn->info().remotePeer;
  conns[peer].push_back(conn);
  (void)peers.setConnected(peer, true);
  if (dir == Direction::Outbound) {
    Multiaddr dialed = conn->info().remoteAddr;
    (void)peers.addAddrs(peer, std::span(&dialed, 1), peerstore::kConnectedAddrTTL);
  }
  peers.updateAddrTTLs(peer, peerstore::kRecentlyConnectedAddrTTL, peerstore::kConnectedAddrTTL);
  auto self = shared_from_this();
  asio::co_spawn(ex, [self, conn] { return self->serveStreams(conn); }, asio::detached);
  asio::co_spawn(ex, [self, conn] { return self->identifyPeer(conn); }, asio::detached);
  size_t total = 0;
  for (auto& [p, list] : conns) total += list.size();
  if (total > cm.options().highWater) trimConnections();
  return {};
}

void Host::Impl::removeConnection(Connection& conn) {
  const PeerId& peer = conn.info().remotePeer;
  auto it = conns.find(peer);
  if (it == conns.end()) return;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [&](auto& c) { return c.get() == &conn; });
  if (pos == list.end()) return;
  list.erase(pos);
  resources.releaseConnection(toConnmgr(conn.info().direction));
  if (list.empty()) {
    conns.erase(it);
    (void)peers.setConnected(peer, false);
    peers.updateAddrTTLs(peer, peerstore::kConnectedAddrTTL, peerstore::kRecentlyConnectedAddrTTL);
  }
}

void Host::Impl::trimConnections() {
  std::vector<connmgr::ConnectionInfo> list;
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> byId;
  for (auto& [p, cs] : conns)
    for (auto& c : cs) {
      list.push_back({c->id(), p, c->info().opened, toConnmgr(c->info().direction), c->streamCount()});
      byId[c->id()] = c;
    }
  for (uint64_t id : cm.trim(list, Clock::now()))
    if (auto it = byId.find(id); it != byId.end()) it->second->close();
}

Task<void> Host::Impl::trimLoop() {
  auto self = shared_from_this();
  while (!closed) {
    trimTimer.expires_after(std::max(cm.options().silencePeriod, kMinTrimInterval));
    auto [ec] = co_await trimTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed) break;
    trimConnections();
    peers.collectGarbage();
    // Interfaces come and go, observed addresses expire: peers hear of it.
    if (advertisedAddrs() != lastAdvertised) schedulePush();
  }
}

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
  s->setDeadline(Clock::now() + opts.negotiationTimeout);
  auto accepted = co_await acceptProtocol(s, supported);
  if (!accepted) {
    co_await refuseStream(s);
    co_return;
  }
  s->setDeadline(std::nullopt);
  auto it = handlers.find(accepted->protocol);
  if (it == handlers.end()) {  // removed while negotiating
    s->reset();
    co_return;
  }
  StreamHandler handler = it->second;
  co_await handler(accepted->stream);
}

// --- observed addresses ----------------------------------------------------

bool ObservedAddrs::observe(const Multiaddr& addr, const PeerId& observer, Clock::time_point now) {
  for (auto it = entries.begin(); it != entries.end();)
    it = now - it->second.lastSeen > kLifetime ? entries.erase(it) : std::next(it);
  auto it = entries.find(addr);
  if (it == entries.end()) {
    if (entries.size() >= kMaxEntries) return false;
    it = entries.emplace(addr, Entry{}).first;
  }
  bool wasConfirmed = it->second.observers.size() >= kConfirmations;
  if (it->second.observers.size() < 16) it->second.observers.insert(observer);
  it->second.lastSeen = now;
  return !wasConfirmed && it->second.observers.size() >= kConfirmations;
}

std::vector<Multiaddr> ObservedAddrs::confirmed(Clock::time_point now) const {
  std::vector<Multiaddr> out;
  for (auto& [a, e] : entries)
    if (e.observers.size() >= kConfirmations && now - e.lastSeen <= kLifetime) out.push_back(a);
  return out;
}

}  // namespace p2p::host
