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
constexpr auto kDialStagger = std::chrono::milliseconds(250);
constexpr size_t kMaxAddrsPerDial = 16;

struct DialRun {
  explicit DialRun(const asio::any_io_executor& ex) : wake(ex) {}
  size_t inflight = 0;
  std::shared_ptr<Connection> winner;
  std::string errors;
  Notifier wake;
};

}  // namespace

Task<Result<std::shared_ptr<Connection>>> Swarm::dialPeer(Context ctx, PeerId peer) {
  auto self = shared_from_this();
  if (closed_) co_return fail("host closed");
  bool direct = !ctx.limitedReason().has_value();
  auto& dials = direct ? directDials_ : dials_;
  auto it = dials.find(peer);
  std::shared_ptr<PendingDial> pending;
  if (it != dials.end()) {
    pending = it->second;
  } else {
    pending = std::make_shared<PendingDial>(ex_);
    dials[peer] = pending;
    asio::co_spawn(ex_, [self, peer, direct, pending] { return self->runDial(peer, direct, pending); },
                   asio::detached);
  }
  auto wait = [](std::shared_ptr<PendingDial> p) -> Task<Result<std::shared_ptr<Connection>>> {
    while (!p->result) {
      auto [ec] = co_await p->done.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!p->result && !ec) break;
    }
    if (!p->result) co_return fail("dial abandoned");
    co_return *p->result;
  };
  co_return co_await underContext<std::shared_ptr<Connection>>(ctx, wait(pending));
}

Task<void> Swarm::runDial(PeerId peer, bool direct, std::shared_ptr<PendingDial> pending) {
  auto self = shared_from_this();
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
    if (std::find(own.begin(), own.end(), a) != own.end()) continue;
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

  auto ctx = lifetime_.withTimeout(opts_.dialTimeout).withCancel();
  auto run = std::make_shared<DialRun>(ex_);
  size_t next = 0;
  while (!run->winner) {
    if (next < addrs.size() && run->inflight < kMaxParallelDials) {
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
      if (next < addrs.size()) co_await run->wake.wait(Clock::now() + kDialStagger);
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
