// Identify: ask every new connection's peer who it is, answer the same
// question, and push our changes to connected peers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/base/context_await.h"
#include "p2p/host/basic/host_impl.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/protocols/identify/identify_apply.h"
#include "p2p/protocols/identify/identify_message.h"
#include "p2p/protocols/identify/identify_reader.h"
#include "p2p/protocols/identify/identify_self.h"

namespace p2p::host {
namespace {

constexpr auto kIdentifyTimeout = std::chrono::seconds(30);
constexpr auto kPushDelay = std::chrono::milliseconds(100);

uint64_t nowMillis() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// Reads identify messages until the peer closes the stream.
Task<Result<identify::Message>> readIdentify(Stream& s) {
  identify::MessageReader reader;
  Bytes chunk(8192);
  while (reader.wantsMore()) {
    auto n = co_await s.readSome(chunk);
    if (!n) co_return n.error();
    if (*n == 0) break;
    (void)reader.feed(BytesView(chunk).first(*n));
  }
  co_return reader.finish();
}

// Our address as the peer saw it, mapped onto our TCP listen port: an
// outbound connection's source port is ephemeral, but the IP tells where
// a NAT presents us.
std::optional<Multiaddr> thinWaist(const Multiaddr& observed, const std::vector<Multiaddr>& listen) {
  auto c = observed.components();
  if (c.size() < 2 || (c[0].code() != proto::IP4 && c[0].code() != proto::IP6) || c[1].code() != proto::TCP)
    return std::nullopt;
  for (auto& l : listen) {
    auto lc = l.components();
    if (lc.size() == 2 && lc[0].code() == c[0].code() && lc[1].code() == proto::TCP)
      return Multiaddr::fromComponents({c[0], lc[1]});
  }
  return std::nullopt;
}

// What identify or a push changed about a peer, for the event bus.
void announcePeer(Host::Impl& h, const PeerId& peer, const std::vector<std::string>& before,
                  const std::vector<Multiaddr>* identifiedAt) {
  auto after = h.peers.protocols(peer);
  if (identifiedAt) h.bus.emit(event::PeerIdentified{peer, after, *identifiedAt});
  std::vector<std::string> added, removed;
  for (auto& p : after)
    if (std::find(before.begin(), before.end(), p) == before.end()) added.push_back(p);
  for (auto& p : before)
    if (std::find(after.begin(), after.end(), p) == after.end()) removed.push_back(p);
  if (!added.empty() || !removed.empty())
    h.bus.emit(event::PeerProtocolsChanged{peer, std::move(added), std::move(removed)});
}

}  // namespace

uint64_t Host::Impl::currentRecordSeq() {
  auto now = advertisedAddrs();
  if (recordSeq == 0 || now != lastAdvertised) {
    lastAdvertised = now;
    recordSeq = std::max(recordSeq + 1, nowMillis());
  }
  return recordSeq;
}

void Host::Impl::registerIdentify() {
  std::weak_ptr<Impl> weak = weak_from_this();
  handlers[std::string(identify::kProtocolId)] = [weak](std::shared_ptr<Stream> s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->serveIdentify(s);
  };
  handlers[std::string(identify::kPushProtocolId)] = [weak](std::shared_ptr<Stream> s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->serveIdentifyPush(s);
  };
}

static Result<Bytes> selfMessage(Host::Impl& h, const std::optional<Multiaddr>& observed) {
  identify::SelfDescription d;
  d.listenAddrs = h.advertisedAddrs();
  for (auto& [p, handler] : h.handlers) d.protocols.push_back(p);
  d.agentVersion = h.opts.agentVersion;
  d.protocolVersion = h.opts.protocolVersion;
  d.recordSeq = h.currentRecordSeq();
  auto m = identify::describeSelf(h.opts.identity, d, observed);
  if (!m) return m.error();
  return identify::encodeFrame(*m);
}

Task<void> Host::Impl::serveIdentify(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  std::optional<Multiaddr> observed;
  if (auto c = s->connection()) observed = c->info().remoteAddr;
  // Signing our record takes a while; the streams that arrived with this
  // one (a new connection's first request) are served first.
  co_await asio::post(ex, asio::use_awaitable);
  auto frame = selfMessage(*this, observed);
  if (!frame) {
    s->reset();
    co_return;
  }
  s->setDeadline(Clock::now() + kIdentifyTimeout);
  if (auto st = co_await writeAll(*s, *frame); !st) {
    s->reset();
    co_return;
  }
  (void)co_await s->close();
}

Task<void> Host::Impl::serveIdentifyPush(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  auto c = s->connection();
  if (!c) co_return s->reset();
  s->setDeadline(Clock::now() + kIdentifyTimeout);
  auto m = co_await readIdentify(*s);
  if (!m) co_return s->reset();
  auto peer = c->info().remotePeer;
  auto before = peers.protocols(peer);
  if (identify::applyToPeerStore(peers, peer, *m, peerstore::kConnectedAddrTTL)) announcePeer(*this, peer, before, nullptr);
  (void)co_await s->close();
}

Task<void> Host::Impl::identifyPeer(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  auto ctx = lifetime.withTimeout(kIdentifyTimeout);
  auto opened = co_await conn->openStream(ctx);
  if (!opened) co_return;
  auto s = co_await underContext<std::shared_ptr<Stream>>(
      ctx, selectProtocol(*opened, only(identify::kProtocolId)));
  if (!s) co_return;
  (*s)->setDeadline(Clock::now() + kIdentifyTimeout);
  (void)co_await (*s)->closeWrite();
  auto m = co_await readIdentify(**s);
  (void)co_await (*s)->close();
  if (!m) co_return;
  auto peer = conn->info().remotePeer;
  auto before = peers.protocols(peer);
  // Checking the peer's signed record takes longer than a round trip on
  // loopback; the answer to our first request, often in the same packet,
  // reaches its reader first.
  co_await asio::post(ex, asio::use_awaitable);
  auto outcome = identify::applyToPeerStore(peers, peer, *m, peerstore::kConnectedAddrTTL);
  if (!outcome) co_return;
  announcePeer(*this, peer, before, &outcome->addrs);
  if (!outcome->observedAddr) co_return;
  if (auto tw = thinWaist(*outcome->observedAddr, net->listenAddrs())) {
    if (observed.observe(*tw, peer, Clock::now())) {
      announceAddrs();
      schedulePush();
    }
  }
}

void Host::Impl::schedulePush() {
  if (pushScheduled || closed || net->connectionCount() == 0) return;
  pushScheduled = true;
  auto self = shared_from_this();
  asio::co_spawn(ex, [self] { return self->pushLoop(); }, asio::detached);
}

Task<void> Host::Impl::pushLoop() {
  auto self = shared_from_this();
  // Changes often come in bursts (several handlers registered in a row).
  pushTimer.expires_after(kPushDelay);
  co_await pushTimer.async_wait(asio::as_tuple(asio::use_awaitable));
  pushScheduled = false;
  if (closed) co_return;
  std::vector<std::shared_ptr<Connection>> targets;
  for (auto& peer : net->connectedPeers()) {
    auto list = net->connectionsTo(peer);
    std::string push(identify::kPushProtocolId);
    if (list.empty() || peers.supportsProtocols(peer, std::span(&push, 1)).empty()) continue;
    targets.push_back(list.front());
  }
  for (auto& conn : targets) {
    asio::co_spawn(
        ex,
        [self, conn]() -> Task<void> {
          auto ctx = self->lifetime.withTimeout(kIdentifyTimeout);
          auto opened = co_await conn->openStream(ctx);
          if (!opened) co_return;
          auto s = co_await underContext<std::shared_ptr<Stream>>(
              ctx, selectProtocol(*opened, only(identify::kPushProtocolId)));
          if (!s) co_return;
          auto frame = selfMessage(*self, conn->info().remoteAddr);
          if (!frame) co_return (*s)->reset();
          (*s)->setDeadline(Clock::now() + kIdentifyTimeout);
          if (auto st = co_await writeAll(**s, *frame); !st) co_return (*s)->reset();
          (void)co_await (*s)->close();
        },
        asio::detached);
  }
}

}  // namespace p2p::host
