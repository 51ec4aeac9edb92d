// Dialling a peer: its known addresses, ranked, tried with limited
// parallelism; one dial per peer at a time, later callers join it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/base/context_await.h"
#include "p2p/base/notifier.h"
#include "p2p/net/swarm/address_rank.h"
#include "p2p/net/swarm/pending_dial.h"
#include "p2p/net/swarm/swarm.h"

namespace p2p::swarm {
namespace {

constexpr size_t kMaxParallelDials = 4;
constexpr size_t kMaxAddrsPerDial = 16;

struct DialRun {
  explicit DialRun(const asio::any_io_executor& ex) : wake(ex) {}
  size_t inflight = 0;
  std::shared_ptr<Connection> winner;
  std::string errors;
  Notifier wake;
};

}  // namespace

// Counts one waiter of a shared dial for as long as it waits, however its
// wait ends (result, context, or the coroutine torn down at shutdown).
class Swarm::DialWaiter {
 public:
  DialWaiter(Swarm& swarm, PeerId peer, std::shared_ptr<PendingDial> pending)
      : swarm_(swarm), peer_(std::move(peer)), pending_(std::move(pending)) {
    ++pending_->waiters;
  }
  DialWaiter(const DialWaiter&) = delete;
  DialWaiter& operator=(const DialWaiter&) = delete;
  ~DialWaiter() { swarm_.leaveDial(peer_, pending_); }

 private:
  Swarm& swarm_;
  PeerId peer_;
  std::shared_ptr<PendingDial> pending_;
};

Task<Result<std::shared_ptr<Connection>>> Swarm::dialPeer(Context ctx, PeerId peer) {
  auto self = shared_from_this();
  if (closed_) co_return fail("host closed");
  if (ctx.done()) co_return ctx.err();
  bool direct = !ctx.limitedReason().has_value();
  auto& dials = direct ? directDials_ : dials_;
  auto it = dials.find(peer);
  std::shared_ptr<PendingDial> pending;
  if (it != dials.end()) {
    pending = it->second;
  } else {
    pending = std::make_shared<PendingDial>(ex_, lifetime_.withTimeout(opts_.dialTimeout).withCancel(), direct);
    dials[peer] = pending;
    asio::co_spawn(ex_, [self, peer, pending] { return self->runDial(peer, pending); }, asio::detached);
  }
  DialWaiter waiter(*this, peer, pending);
  auto wait = [](std::shared_ptr<PendingDial> p) -> Task<Result<std::shared_ptr<Connection>>> {
    while (!p->result) {
      auto [ec] = co_await p->done.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!p->result && !ec) break;
    }
    if (!p->result) co_return fail("dial abandoned");
    co_return *p->result;
  };
  auto r = co_await underContext<std::shared_ptr<Connection>>(ctx, wait(pending));
  if (!r && ctx.done() && pending->waiters == 1 && !pending->result) {
    // The last caller to go ends the dial, and hears back once its
    // attempts have ended and their sockets are closed (at once: they end
    // with the dial's context), so that a caller that dials again, or
    // dials the next peer, never has more attempts alive than it started.
    abandonDial(peer, pending);
    (void)co_await wait(pending);
  }
  co_return r;
}

void Swarm::leaveDial(const PeerId& peer, const std::shared_ptr<PendingDial>& pending) {
  if (--pending->waiters > 0 || pending->result) return;
  abandonDial(peer, pending);
}

void Swarm::abandonDial(const PeerId& peer, const std::shared_ptr<PendingDial>& pending) {
  // Nobody wants this dial any more: its attempts end now, and a later
  // caller starts a dial of its own instead of joining one that is going.
  pending->ctx.cancel();
  auto& dials = pending->direct ? directDials_ : dials_;
  if (auto it = dials.find(peer); it != dials.end() && it->second == pending) dials.erase(it);
}

Task<void> Swarm::runDial(PeerId peer, std::shared_ptr<PendingDial> pending) {
  auto self = shared_from_this();
  const bool direct = pending->direct;
  auto& dials = direct ? directDials_ : dials_;
  auto finish = [&](Result<std::shared_ptr<Connection>> r) {
    pending->result = std::move(r);
    pending->done.cancel();
    if (auto it = dials.find(peer); it != dials.end() && it->second == pending) dials.erase(it);
  };

  std::vector<Multiaddr> addrs;
  auto own = opts_.ownAddrs ? opts_.ownAddrs() : std::vector<Multiaddr>{};
  for (auto& a : peers_.addrs(peer)) {
    auto* t = transportForDial(a);
    // Addresses of transports we know by name but lack stay in: they fail
    // at once, and the peer's other addresses are tried as usual.
    if (!t && !unsupportedTransport(a)) continue;
    if (t && direct && t->limited()) continue;
    // A relayed address names the relay, not who is behind it: peers
    // behind the relay we are reachable through advertise the same text.
    if (!a.has(proto::P2P_CIRCUIT) && std::find(own.begin(), own.end(), a) != own.end()) continue;
    addrs.push_back(a);
  }
  // At the same rank QUIC goes first (go-libp2p does too): one round trip
  // to a secured, multiplexed connection; TCP follows after the stagger.
  std::stable_sort(addrs.begin(), addrs.end(), [](auto& a, auto& b) {
    return std::pair(rankOf(a), !isQuic(a)) < std::pair(rankOf(b), !isQuic(b));
  });
  if (addrs.size() > kMaxAddrsPerDial) addrs.resize(kMaxAddrsPerDial);
  if (addrs.empty()) {
    finish(fail("failed to dial " + peer.toBase58() + ": no good addresses"));
    co_return;
  }

  const Context ctx = pending->ctx;
  auto run = std::make_shared<DialRun>(ex_);
  size_t next = 0;
  while (!run->winner) {
    // Once the dial has ended no address gets a turn; the attempts in
    // flight end with it, and are waited for so that none is left behind.
    if (next < addrs.size() && run->inflight < kMaxParallelDials && !ctx.done()) {
      ++run->inflight;
      asio::co_spawn(
          ex_,
          [self, run, ctx, addr = addrs[next], peer]() -> Task<void> {
            auto c = co_await self->dialAddr(ctx, addr, peer);
            // Only dials that went out count: not the abandoned ones, not
            // those refused here before any packet left.
            bool attempted = c || (!ctx.done() && c.error().id != kDialNotAttemptedId);
            if (attempted) self->recordDialOutcome(addr, c.has_value());
            --run->inflight;
            if (c && !run->winner) {
              run->winner = *c;
            } else if (c) {
              (*c)->close();
            } else {
              run->errors += "\n  * [" + addr.toString() + "] " + c.error().message;
            }
            run->wake.notify();
          },
          asio::detached);
      ++next;
      // The next address gets its turn after a pause, or at once when a
      // dial in flight fails first.
      if (next < addrs.size()) co_await run->wake.wait(Clock::now() + dialPauseAfter(addrs[next - 1]));
      continue;
    }
    if (run->inflight == 0) break;
    co_await run->wake.wait();
  }
  ctx.cancel();  // abandon the dials still in flight
  if (run->winner) {
    // A connection over our own limits is closed at once: the caller must
    // hear why instead of getting a connection that is already going.
    if (auto st = addConnection(run->winner); !st)
      finish(st.error().wrap("failed to dial " + peer.toBase58()));
    else
      finish(run->winner);
  } else {
    finish(fail("failed to dial " + peer.toBase58() + ": all dials failed" + run->errors));
  }
}

Task<Result<std::shared_ptr<Connection>>> Swarm::dialAddr(Context ctx, Multiaddr addr, PeerId peer) {
  auto self = shared_from_this();
  auto* t = transportForDial(addr);
  // A transport we lack says nothing about the network: refuse it before
  // the black-hole detectors count the dial.
  if (!t) co_return Error(kDialNotAttemptedId, "transport not supported");
  if (!blackHoleAllows(addr))
    co_return Error(kDialNotAttemptedId, "dial skipped: such dials from here have been failing (black hole)");
  co_return co_await t->dial(ctx, addr, peer);
}

}  // namespace p2p::swarm
