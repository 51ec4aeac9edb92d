#include "p2p/protocols/identify/identify_service.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/base/context_await.h"
#include "p2p/core/events.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/host/eventbus/event_bus.h"
#include "p2p/protocols/identify/identify_apply.h"
#include "p2p/protocols/identify/identify_message.h"
#include "p2p/protocols/identify/identify_reader.h"
#include "p2p/protocols/identify/identify_self.h"

namespace p2p::identify {
namespace {

namespace asio = boost::asio;

constexpr auto kIdentifyTimeout = std::chrono::seconds(30);
constexpr auto kPushDelay = std::chrono::milliseconds(100);

uint64_t nowMillis() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// Reads identify messages until the peer closes the stream.
Task<Result<Message>> readIdentify(Stream& s) {
  MessageReader reader;
  Bytes chunk(8192);
  while (reader.wantsMore()) {
    auto n = co_await s.readSome(chunk);
    if (!n) co_return n.error();
    if (*n == 0) break;
    (void)reader.feed(BytesView(chunk).first(*n));
  }
  co_return reader.finish();
}

class IdentifyService final : public host::Service, public std::enable_shared_from_this<IdentifyService> {
 public:
  IdentifyService(const std::shared_ptr<host::Host>& h, ServiceOptions o)
      : host_(h), ex_(h->executor()), opts_(std::move(o)), pushTimer_(ex_) {}

  void start(host::Host& h) {
    std::weak_ptr<IdentifyService> weak = weak_from_this();
    h.setStreamHandler(std::string(kProtocolId), [weak](std::shared_ptr<Stream> s) -> Task<void> {
      if (auto self = weak.lock()) co_await self->serveIdentify(s);
    });
    h.setStreamHandler(std::string(kPushProtocolId), [weak](std::shared_ptr<Stream> s) -> Task<void> {
      if (auto self = weak.lock()) co_await self->serveIdentifyPush(s);
    });
    // Inline, so that identify's stream is opened in the same turn as the
    // connection's (ahead of a caller's first request, as before).
    watches_.push_back(h.eventBus().onEvent<event::ConnectionOpened>([weak](const event::ConnectionOpened& e) {
      auto self = weak.lock();
      auto conn = e.connection.lock();
      if (!self || !conn || self->stopped_) return;
      asio::co_spawn(self->ex_, [self, conn] { return self->identifyPeer(conn); }, asio::detached);
    }));
    watches_.push_back(h.eventBus().onEvent<event::LocalAddressesChanged>([weak](const auto&) {
      if (auto self = weak.lock()) self->schedulePush();
    }));
    watches_.push_back(h.eventBus().onEvent<event::LocalProtocolsChanged>([weak](const auto&) {
      if (auto self = weak.lock()) self->schedulePush();
    }));
    lastAdvertised_ = h.addrs();
    recordSeq_ = currentRecordSeq(h);
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    lifetime_.cancel();
    pushTimer_.cancel();
    watches_.clear();
  }

 private:
  uint64_t currentRecordSeq(host::Host& h) {
    auto now = h.addrs();
    if (recordSeq_ == 0 || now != lastAdvertised_) {
      lastAdvertised_ = now;
      recordSeq_ = std::max(recordSeq_ + 1, nowMillis());
    }
    return recordSeq_;
  }

  Result<Bytes> selfMessage(host::Host& h, const std::optional<Multiaddr>& observed) {
    SelfDescription d;
    d.listenAddrs = h.addrs();
    d.protocols = h.protocols();
    d.agentVersion = opts_.agentVersion;
    d.protocolVersion = opts_.protocolVersion;
    d.recordSeq = currentRecordSeq(h);
    auto m = describeSelf(h.key(), d, observed);
    if (!m) return m.error();
    return encodeFrame(*m);
  }

  Task<void> serveIdentify(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    std::optional<Multiaddr> observed;
    if (auto c = s->connection()) observed = c->info().remoteAddr;
    // Signing our record takes a while; the streams that arrived with this
    // one (a new connection's first request) are served first.
    co_await asio::post(ex_, asio::use_awaitable);
    auto h = host_.lock();
    if (!h || stopped_) co_return s->reset();
    auto frame = selfMessage(*h, observed);
    if (!frame) co_return s->reset();
    s->setDeadline(Clock::now() + kIdentifyTimeout);
    if (auto st = co_await writeAll(*s, *frame); !st) co_return s->reset();
    (void)co_await s->close();
  }

  Task<void> serveIdentifyPush(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    auto c = s->connection();
    if (!c) co_return s->reset();
    s->setDeadline(Clock::now() + kIdentifyTimeout);
    auto m = co_await readIdentify(*s);
    if (!m) co_return s->reset();
    auto h = host_.lock();
    if (!h || stopped_) co_return s->reset();
    auto peer = c->info().remotePeer;
    auto before = h->peerStore().protocols(peer);
    if (applyToPeerStore(h->peerStore(), peer, *m, peerstore::kConnectedAddrTTL))
      announcePeer(*h, peer, before, nullptr);
    (void)co_await s->close();
  }

  Task<void> identifyPeer(std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    auto ctx = lifetime_.withTimeout(kIdentifyTimeout);
    auto opened = co_await conn->openStream(ctx);
    if (!opened) co_return;
    auto s = co_await underContext<std::shared_ptr<Stream>>(ctx, host::selectProtocol(*opened, host::only(kProtocolId)));
    if (!s) co_return;
    (*s)->setDeadline(Clock::now() + kIdentifyTimeout);
    (void)co_await (*s)->closeWrite();
    auto m = co_await readIdentify(**s);
    (void)co_await (*s)->close();
    if (!m) co_return;
    auto peer = conn->info().remotePeer;
    // Checking the peer's signed record takes longer than a round trip on
    // loopback; the answer to our first request, often in the same packet,
    // reaches its reader first.
    co_await asio::post(ex_, asio::use_awaitable);
    auto h = host_.lock();
    if (!h || stopped_) co_return;
    auto before = h->peerStore().protocols(peer);
    auto outcome = applyToPeerStore(h->peerStore(), peer, *m, peerstore::kConnectedAddrTTL);
    if (!outcome) co_return;
    announcePeer(*h, peer, before, &outcome->addrs);
    if (outcome->observedAddr) h->reportObservedAddr(*outcome->observedAddr, peer, conn->info().remoteAddr);
  }

  // What identify or a push changed about a peer, for the event bus.
  void announcePeer(host::Host& h, const PeerId& peer, const std::vector<std::string>& before,
                    const std::vector<Multiaddr>* identifiedAt) {
    auto after = h.peerStore().protocols(peer);
    if (identifiedAt) h.eventBus().emit(event::PeerIdentified{peer, after, *identifiedAt});
    std::vector<std::string> added, removed;
    for (auto& p : after)
      if (std::find(before.begin(), before.end(), p) == before.end()) added.push_back(p);
    for (auto& p : before)
      if (std::find(after.begin(), after.end(), p) == after.end()) removed.push_back(p);
    if (!added.empty() || !removed.empty())
      h.eventBus().emit(event::PeerProtocolsChanged{peer, std::move(added), std::move(removed)});
  }

  void schedulePush() {
    auto h = host_.lock();
    if (pushScheduled_ || stopped_ || !h || h->connectedPeers().empty()) return;
    pushScheduled_ = true;
    auto self = shared_from_this();
    asio::co_spawn(ex_, [self] { return self->pushLoop(); }, asio::detached);
  }

  Task<void> pushLoop() {
    auto self = shared_from_this();
    // Changes often come in bursts (several handlers registered in a row).
    pushTimer_.expires_after(kPushDelay);
    co_await pushTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    pushScheduled_ = false;
    auto h = host_.lock();
    if (stopped_ || !h) co_return;
    std::vector<std::shared_ptr<Connection>> targets;
    std::string push(kPushProtocolId);
    for (auto& peer : h->connectedPeers()) {
      auto list = h->connectionsTo(peer);
      if (list.empty() || h->peerStore().supportsProtocols(peer, std::span(&push, 1)).empty()) continue;
      targets.push_back(list.front());
    }
    for (auto& conn : targets) asio::co_spawn(ex_, pushTo(conn), asio::detached);
  }

  Task<void> pushTo(std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    auto ctx = lifetime_.withTimeout(kIdentifyTimeout);
    auto opened = co_await conn->openStream(ctx);
    if (!opened) co_return;
    auto s = co_await underContext<std::shared_ptr<Stream>>(ctx, host::selectProtocol(*opened, host::only(kPushProtocolId)));
    if (!s) co_return;
    auto h = host_.lock();
    if (!h || stopped_) co_return (*s)->reset();
    auto frame = selfMessage(*h, conn->info().remoteAddr);
    if (!frame) co_return (*s)->reset();
    (*s)->setDeadline(Clock::now() + kIdentifyTimeout);
    if (auto st = co_await writeAll(**s, *frame); !st) co_return (*s)->reset();
    (void)co_await (*s)->close();
  }

  std::weak_ptr<host::Host> host_;
  asio::any_io_executor ex_;
  ServiceOptions opts_;
  Context lifetime_ = Context::background().withCancel();
  bool stopped_ = false;
  std::vector<eventbus::Watch> watches_;
  // The sequence number of our signed peer record, raised when our
  // addresses change, and a pending push of changes.
  uint64_t recordSeq_ = 0;
  std::vector<Multiaddr> lastAdvertised_;
  bool pushScheduled_ = false;
  asio::steady_timer pushTimer_;
};

}  // namespace

std::shared_ptr<host::Service> startService(const std::shared_ptr<host::Host>& host, ServiceOptions options) {
  auto s = std::make_shared<IdentifyService>(host, std::move(options));
  s->start(*host);
  return s;
}

}  // namespace p2p::identify
