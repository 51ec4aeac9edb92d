#include "p2p/protocols/holepunch/service/holepunch_service.h"

#include <algorithm>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/base/context_await.h"
#include "p2p/base/notifier.h"
#include "p2p/core/events.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/host/eventbus/event_bus.h"
#include "p2p/multiformats/varint.h"
#include "p2p/net/swarm/swarm.h"
#include "p2p/net/transports/quic.h"

namespace p2p::holepunch {
namespace {

namespace asio = boost::asio;

Task<Result<bool>> timerUntil(TimePoint at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

// False when `ctx` ended first.
Task<bool> sleepUntil(Context ctx, TimePoint at) {
  auto r = co_await underContext<bool>(ctx, timerUntil(at));
  co_return r.has_value();
}

// One length-prefixed message; the length is checked before the body is
// read, so a peer cannot make us buffer more than kMaxMessageSize.
Task<Result<Message>> readMessage(Stream& s) {
  uint64_t len = 0;
  for (size_t i = 0;; ++i) {
    if (i >= varint::kMaxBytes) co_return fail(Error(kErrMalformed, "hole punch: length prefix too long"));
    uint8_t b = 0;
    if (auto st = co_await readFull(s, std::span(&b, 1)); !st) co_return st.error();
    len |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
  }
  if (len > kMaxMessageSize)
    co_return fail(Error(kErrTooLarge, "hole punch: message of " + std::to_string(len) + " bytes announced"));
  Bytes body(len);
  if (auto st = co_await readFull(s, body); !st) co_return st.error();
  co_return decode(body);
}

Task<Status> writeMessage(Stream& s, const Message& m) {
  auto frame = encodeFrame(m);
  if (!frame) co_return frame.error();
  co_return co_await writeAll(s, *frame);
}

bool hasDirect(host::Host& h, const PeerId& peer) { return h.connectedness(peer) == host::Connectedness::Connected; }

// Who dials in a round: a plain dial of the peer's public addresses, or
// one side of a punch.
enum class RoundSide { Plain, Responder, Initiator };

// The dials of one round: every target at once, the first connection wins
// and the others are abandoned.
struct DialRound {
  explicit DialRound(const asio::any_io_executor& ex) : wake(ex) {}
  size_t inflight = 0;
  std::shared_ptr<Connection> winner;
  Notifier wake;
};

class Service final : public HolePunchService, public std::enable_shared_from_this<Service> {
 public:
  Service(const std::shared_ptr<host::Host>& h, ServiceOptions o)
      : host_(h), ex_(h->executor()), opts_(std::move(o)), limiter_(opts_.limits), upgradeLimiter_(opts_.upgradeLimits) {}

  void start(host::Host& h) {
    std::weak_ptr<Service> weak = weak_from_this();
    h.setStreamHandler(std::string(kProtocolId), [weak](std::shared_ptr<Stream> s) -> Task<void> {
      if (auto self = weak.lock()) co_await self->respond(s);
    });
    watches_.push_back(h.eventBus().onEvent<event::ConnectionOpened>([weak](const event::ConnectionOpened& e) {
      auto self = weak.lock();
      auto conn = e.connection.lock();
      if (!self || !conn || self->stopped_) return;
      self->connectionOpened(conn);
    }));
    watches_.push_back(h.eventBus().onEvent<event::PeerIdentified>([weak](const event::PeerIdentified& e) {
      auto self = weak.lock();
      if (!self) return;
      if (auto it = self->identifyWaiters_.find(e.peer); it != self->identifyWaiters_.end()) it->second->notify();
    }));
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    lifetime_.cancel();
    watches_.clear();
    if (auto h = host_.lock()) h->removeStreamHandler(std::string(kProtocolId));
  }

  ServiceStats stats() const override { return stats_; }

 private:
  void connectionOpened(const std::shared_ptr<Connection>& conn) {
    auto self = shared_from_this();
    const auto& info = conn->info();
    if (!info.limited()) {
      // Whoever made it (a punch, a plain dial, the peer), a direct
      // connection makes the relayed ones redundant.
      auto h = host_.lock();
      if (!h) return;
      auto conns = h->connectionsTo(info.remotePeer);
      bool relayed = std::any_of(conns.begin(), conns.end(), [](auto& c) { return c->info().limited(); });
      if (relayed && relayWatched_.insert(info.remotePeer).second)
        asio::co_spawn(ex_, [self, peer = info.remotePeer] { return self->retireRelayed(peer); }, asio::detached);
      // A punch waiting for the peer's own dial (or for our datagrams to
      // let it in) is done.
      if (auto it = rounds_.find(info.remotePeer); it != rounds_.end())
        if (auto round = it->second.lock()) round->wake.notify();
      return;
    }
    // The side that accepted the relayed connection starts the upgrade.
    if (info.direction != Direction::Inbound) return;
    if (upgrading_.count(info.remotePeer)) return;
    if (!upgradeLimiter_.admit(info.remotePeer, Clock::now())) {
      ++stats_.upgradesLimited;
      return;
    }
    upgrading_.insert(info.remotePeer);
    asio::co_spawn(ex_, [self, conn] { return self->upgrade(conn); }, asio::detached);
  }

  // --- initiator --------------------------------------------------------

  Task<void> upgrade(std::shared_ptr<Connection> relayed) {
    auto self = shared_from_this();
    const PeerId peer = relayed->info().remotePeer;
    ++stats_.upgradesStarted;
    bool ok = co_await runUpgrade(relayed);
    upgrading_.erase(peer);
    upgradeLimiter_.finish(peer);
    if (!ok) ++stats_.failed;
  }

  Task<bool> runUpgrade(std::shared_ptr<Connection> relayed) {
    const PeerId peer = relayed->info().remotePeer;
    co_await waitIdentified(peer);
    auto h = host_.lock();
    if (!h || stopped_ || relayed->isClosed()) co_return false;
    if (hasDirect(*h, peer)) co_return true;
    auto protocols = h->peerStore().protocols(peer);
    // A peer that told us what it speaks and left DCUtR out cannot punch.
    if (!protocols.empty() && std::find(protocols.begin(), protocols.end(), kProtocolId) == protocols.end())
      co_return false;

    if (opts_.dialFirst) {
      auto targets = punchableAddrs(h->peerStore().addrs(peer), opts_.addresses);
      h.reset();
      if (!targets.empty() && co_await dialRound(peer, targets, RoundSide::Plain)) {
        ++stats_.directDials;
        co_return true;
      }
    }
    h.reset();

    std::optional<Initiator> initiator;
    for (;;) {
      h = host_.lock();
      if (!h || stopped_ || relayed->isClosed()) co_return false;
      if (hasDirect(*h, peer)) co_return true;
      if (!initiator) initiator.emplace(h->addrs(), opts_.addresses, opts_.maxAttempts);
      h.reset();
      auto connect = initiator->beginAttempt(Clock::now());
      if (!connect || !*connect) co_return false;
      auto plan = co_await exchange(relayed, *initiator, **connect);
      if (!plan) co_return false;  // the peer refused or failed: retrying cannot help
      ++stats_.exchanges;
      if (!co_await sleepUntil(lifetime_, plan->at)) co_return false;
      // The responder dials on SYNC; its connection may be here already.
      if (auto h = host_.lock(); h && hasDirect(*h, peer)) {
        ++stats_.punched;
        co_return true;
      }
      if (co_await dialRound(peer, plan->targets, RoundSide::Initiator)) {
        ++stats_.punched;
        co_return true;
      }
    }
  }

  Task<void> waitIdentified(const PeerId& peer) {
    if (auto h = host_.lock(); !h || !h->peerStore().protocols(peer).empty()) co_return;
    auto n = std::make_shared<Notifier>(ex_);
    identifyWaiters_[peer] = n;
    auto deadline = Clock::now() + opts_.identifyWait;
    for (;;) {
      bool woken = co_await n->wait(deadline);
      auto h = host_.lock();
      if (!woken || !h || stopped_ || !h->peerStore().protocols(peer).empty()) break;
    }
    if (auto it = identifyWaiters_.find(peer); it != identifyWaiters_.end() && it->second == n)
      identifyWaiters_.erase(it);
  }

  // One CONNECT/SYNC exchange over the relayed connection.
  Task<Result<DialPlan>> exchange(std::shared_ptr<Connection> relayed, Initiator& initiator, Message connect) {
    auto ctx = lifetime_.withTimeout(opts_.exchangeTimeout);
    auto opened = co_await relayed->openStream(ctx);
    if (!opened) co_return opened.error();
    auto s = co_await underContext<std::shared_ptr<Stream>>(ctx, host::selectProtocol(*opened, host::only(kProtocolId)));
    if (!s) co_return s.error();
    auto& stream = **s;
    stream.setDeadline(*ctx.deadline());
    // The round trip runs from the moment CONNECT leaves.
    if (auto st = co_await writeMessage(stream, connect); !st) {
      stream.reset();
      co_return st.error();
    }
    auto answer = co_await readMessage(stream);
    if (!answer) {
      stream.reset();
      co_return answer.error();
    }
    auto next = initiator.onConnect(*answer, Clock::now());
    if (!next) {
      stream.reset();
      co_return next.error();
    }
    if (auto st = co_await writeMessage(stream, next->first); !st) {
      stream.reset();
      co_return st.error();
    }
    (void)co_await stream.close();
    co_return std::move(next->second);
  }

  // --- responder --------------------------------------------------------

  Task<void> respond(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    auto conn = s->connection();
    // Over a direct connection there is nothing to upgrade.
    if (!conn || !conn->info().limited()) {
      ++stats_.refused;
      co_return s->reset();
    }
    const PeerId peer = conn->info().remotePeer;
    if (!limiter_.admit(peer, Clock::now())) {
      ++stats_.refused;
      co_return s->reset();
    }
    auto plan = co_await answer(*s);
    limiter_.finish(peer);
    if (!plan) {
      ++stats_.refused;
      co_return s->reset();
    }
    ++stats_.answered;
    (void)co_await s->close();
    auto h = host_.lock();
    if (!h || stopped_ || hasDirect(*h, peer)) co_return;
    h.reset();
    (void)co_await dialRound(peer, plan->targets, RoundSide::Responder);
  }

  Task<Result<DialPlan>> answer(Stream& s) {
    s.setDeadline(Clock::now() + opts_.exchangeTimeout);
    auto h = host_.lock();
    if (!h) co_return fail("host closed");
    Responder responder(h->addrs(), opts_.addresses);
    h.reset();
    auto connect = co_await readMessage(s);
    if (!connect) co_return connect.error();
    auto reply = responder.onConnect(*connect);
    if (!reply) co_return reply.error();
    if (auto st = co_await writeMessage(s, *reply); !st) co_return st.error();
    auto sync = co_await readMessage(s);
    if (!sync) co_return sync.error();
    co_return responder.onSync(*sync, Clock::now());
  }

  // --- dialling ---------------------------------------------------------

  // Dials every target at once: over TCP both sides of a punch dial, which
  // makes a simultaneous open, where the responder (which dials on SYNC)
  // leads and the initiator serves, for the security handshake and the
  // muxer alike; over QUIC the responder dials and the initiator sends
  // datagrams from its listening socket instead, and accepts the handshake
  // they let through. True once a direct connection to the peer exists.
  Task<bool> dialRound(PeerId peer, std::vector<Multiaddr> targets, RoundSide side) {
    auto self = shared_from_this();
    const bool punching = side == RoundSide::Initiator;
    auto ctx = lifetime_.withTimeout(opts_.dialTimeout).withDirectOnly().withCancel();
    if (side != RoundSide::Plain)
      ctx = ctx.withUpgradeRole(punching ? UpgradeRole::Server : UpgradeRole::Client);
    auto round = std::make_shared<DialRound>(ex_);
    rounds_[peer] = round;
    {
      auto h = host_.lock();
      if (!h) co_return false;
      // Held by every dial: the transports live as long as their swarm.
      auto swarm = h->network().shared_from_this();
      for (auto& addr : targets) {
        auto* t = swarm->transportForDial(addr);
        if (!t || t->limited()) continue;
        auto* packets = punching ? dynamic_cast<transports::HolePunchPackets*>(t) : nullptr;
        if (packets) {
          ++round->inflight;
          asio::co_spawn(
              ex_,
              [self, swarm, round, ctx, packets, addr]() -> Task<void> {
                co_await self->sendPackets(ctx, *packets, addr, *round);
                --round->inflight;
                round->wake.notify();
              },
              asio::detached);
          continue;
        }
        // A plain dial over TCP leaves from a port of its own. From the
        // listen port, a dial the peer's NAT drops would leave the NATs on
        // the way tracking a half-open connection between exactly the two
        // endpoints a punch then uses, with that dial's sequence numbers:
        // the punch's own handshake, with fresh ones, is then out of window
        // to them and dropped (or sent on untranslated) for minutes. A QUIC
        // dial's datagrams leave no such state, and its punch needs none.
        const bool newPort = side == RoundSide::Plain && !dynamic_cast<transports::HolePunchPackets*>(t);
        ++round->inflight;
        asio::co_spawn(
            ex_,
            [self, swarm, round, ctx, t, addr, peer, newPort]() -> Task<void> {
              // Two awaits in one conditional expression are miscompiled
              // by GCC 12 (a result destroyed twice): pick the call first.
              auto call = newPort ? t->dialFromNewPort(ctx, addr, peer) : t->dial(ctx, addr, peer);
              auto c = co_await std::move(call);
              --round->inflight;
              if (c && !round->winner) {
                round->winner = *c;
              } else if (c) {
                (*c)->close();
              }
              round->wake.notify();
            },
            asio::detached);
      }
    }
    for (;;) {
      auto h = host_.lock();
      if (!h || round->winner || round->inflight == 0 || hasDirect(*h, peer)) break;
      h.reset();
      co_await round->wake.wait();
    }
    ctx.cancel();
    if (auto it = rounds_.find(peer); it != rounds_.end() && it->second.lock() == round) rounds_.erase(it);
    auto h = host_.lock();
    if (!h || stopped_) {
      if (round->winner) round->winner->close();
      co_return false;
    }
    if (round->winner && !round->winner->isClosed()) {
      if (!h->network().addConnection(round->winner)) co_return hasDirect(*h, peer);
    }
    co_return hasDirect(*h, peer);
  }

  // Random datagrams to `to` at random gaps, until the round ends.
  Task<void> sendPackets(Context ctx, transports::HolePunchPackets& packets, Multiaddr to, DialRound& round) {
    auto self = shared_from_this();
    Bytes payload(kPunchPacketSize);
    while (!ctx.done() && !round.winner) {
      for (auto& b : payload) b = uint8_t(rng_());
      if (!packets.sendPunchPacket(to, payload)) break;
      ++stats_.punchPackets;
      if (!co_await sleepUntil(ctx, Clock::now() + packetGap(rng_()))) break;
    }
  }

  // --- retiring the relayed connections -----------------------------------

  Task<void> retireRelayed(PeerId peer) {
    auto self = shared_from_this();
    bool alive = co_await sleepUntil(lifetime_, Clock::now() + opts_.relayGrace);
    while (alive) {
      auto h = host_.lock();
      if (!h || stopped_) break;
      // Without a direct connection the relayed one is all we have.
      if (!hasDirect(*h, peer)) break;
      bool remaining = false;
      for (auto& c : h->connectionsTo(peer)) {
        if (!c->info().limited() || c->isClosed()) continue;
        if (c->streamCount() == 0) {
          c->close();
          ++stats_.relayedClosed;
        } else {
          remaining = true;
        }
      }
      h.reset();
      if (!remaining) break;
      alive = co_await sleepUntil(lifetime_, Clock::now() + opts_.idleCheck);
    }
    relayWatched_.erase(peer);
  }

  std::weak_ptr<host::Host> host_;
  asio::any_io_executor ex_;
  ServiceOptions opts_;
  RequestLimiter limiter_, upgradeLimiter_;
  ServiceStats stats_;
  std::unordered_set<PeerId> upgrading_, relayWatched_;
  std::unordered_map<PeerId, std::shared_ptr<Notifier>> identifyWaiters_;
  std::unordered_map<PeerId, std::weak_ptr<DialRound>> rounds_;
  std::mt19937 rng_{std::random_device{}()};
  std::vector<eventbus::Watch> watches_;
  Context lifetime_ = Context::background().withCancel();
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<HolePunchService> startService(const std::shared_ptr<host::Host>& host, ServiceOptions options) {
  auto s = std::make_shared<Service>(host, std::move(options));
  s->start(*host);
  return s;
}

}  // namespace p2p::holepunch
