// Dialling a peer: its known addresses, ranked, tried with limited
// parallelism; one dial per peer at a time, later callers join it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/base/context_await.h"
#include "p2p/host/basic/host_impl.h"
#include "p2p/transport/websocket/ws_transport.h"

namespace p2p::host {
namespace {

constexpr size_t kMaxParallelDials = 4;
constexpr auto kDialStagger = std::chrono::milliseconds(250);
constexpr size_t kMaxAddrsPerDial = 16;

// Dials refused before anything was sent; they do not feed the black-hole
// detectors.
constexpr std::string_view kDialNotAttemptedId = "dial.not_attempted";

// Transports this host knows by name but cannot dial: their addresses
// fail at once, and the peer's other addresses are tried as usual.
bool unsupportedTransport(const Multiaddr& a) {
  return a.has(proto::WEBTRANSPORT) || a.has(proto::CERTHASH) || a.has(proto::WEBRTC_DIRECT) ||
         a.has(proto::WEBRTC);
}

// Lower ranks are tried first: loopback, then private networks (fast to
// answer or to fail), then public IPv4, IPv6, names.
int ipRankOf(const Multiaddr& a) {
  auto c = a.components();
  if (c.empty()) return 9;
  const auto& v = c[0].value;
  switch (c[0].code()) {
    case proto::IP4:
      if (v[0] == 127) return 0;
      if (v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168)) return 1;
      return 2;
    case proto::IP6:
      return 3;
    default:
      return 4;
  }
}

// WebSocket after plain TCP, and what cannot be dialled last.
int rankOf(const Multiaddr& a) {
  if (unsupportedTransport(a)) return 20;
  if (websocket::canDial(a)) return 10 + ipRankOf(a);
  return ipRankOf(a);
}

struct DialRun {
  explicit DialRun(const asio::any_io_executor& ex) : wake(ex) {}
  size_t inflight = 0;
  std::shared_ptr<Connection> winner;
  std::string errors;
  Notifier wake;
};

// Counts one waiter of a shared dial for as long as it waits, however its
// wait ends (result, context, or the coroutine torn down at shutdown).
class DialWaiter {
 public:
  DialWaiter(Host::Impl& host, PeerId peer, std::shared_ptr<PendingDial> pending)
      : host_(host), peer_(std::move(peer)), pending_(std::move(pending)) {
    ++pending_->waiters;
  }
  DialWaiter(const DialWaiter&) = delete;
  DialWaiter& operator=(const DialWaiter&) = delete;
  ~DialWaiter() { host_.leaveDial(peer_, pending_); }

 private:
  Host::Impl& host_;
  PeerId peer_;
  std::shared_ptr<PendingDial> pending_;
};

}  // namespace

Task<Result<std::shared_ptr<Connection>>> Host::Impl::dialPeer(Context ctx, PeerId peer) {
  auto self = shared_from_this();
  if (closed) co_return fail("host closed");
  if (ctx.done()) co_return ctx.err();
  auto it = dials.find(peer);
  std::shared_ptr<PendingDial> pending;
  if (it != dials.end()) {
    pending = it->second;
  } else {
    pending = std::make_shared<PendingDial>(ex, lifetime.withTimeout(opts.dialTimeout).withCancel());
    dials[peer] = pending;
    asio::co_spawn(ex, [self, peer, pending] { return self->runDial(peer, pending); }, asio::detached);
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

void Host::Impl::leaveDial(const PeerId& peer, const std::shared_ptr<PendingDial>& pending) {
  if (--pending->waiters > 0 || pending->result) return;
  abandonDial(peer, pending);
}

void Host::Impl::abandonDial(const PeerId& peer, const std::shared_ptr<PendingDial>& pending) {
  // Nobody wants this dial any more: its attempts end now, and a later
  // caller starts a dial of its own instead of joining one that is going.
  pending->ctx.cancel();
  if (auto it = dials.find(peer); it != dials.end() && it->second == pending) dials.erase(it);
}

Task<void> Host::Impl::runDial(PeerId peer, std::shared_ptr<PendingDial> pending) {
  auto self = shared_from_this();
  auto finish = [&](Result<std::shared_ptr<Connection>> r) {
    pending->result = std::move(r);
    pending->done.cancel();
    if (auto it = dials.find(peer); it != dials.end() && it->second == pending) dials.erase(it);
  };

  std::vector<Multiaddr> addrs;
  auto own = advertisedAddrs();
  for (auto& a : peers.addrs(peer)) {
    if (quic::canDial(a)) {
      if (std::find(own.begin(), own.end(), a) == own.end()) addrs.push_back(a);
      continue;
    }
    if (!tcp::canDial(a) && !websocket::canDial(a) && !unsupportedTransport(a)) continue;
    if (std::find(own.begin(), own.end(), a) != own.end()) continue;
    addrs.push_back(a);
  }
  // At the same rank QUIC goes first (go-libp2p does too): one round trip
  // to a secured, multiplexed connection; TCP follows after the stagger.
  std::stable_sort(addrs.begin(), addrs.end(), [](auto& a, auto& b) {
    return std::pair(rankOf(a), !quic::canDial(a)) < std::pair(rankOf(b), !quic::canDial(b));
  });
  if (addrs.size() > kMaxAddrsPerDial) addrs.resize(kMaxAddrsPerDial);
  if (addrs.empty()) {
    finish(fail("failed to dial " + peer.toBase58() + ": no good addresses"));
    co_return;
  }

  const Context ctx = pending->ctx;
  auto run = std::make_shared<DialRun>(ex);
  size_t next = 0;
  while (!run->winner) {
    // Once the dial has ended no address gets a turn; the attempts in
    // flight end with it, and are waited for so that none is left behind.
    if (next < addrs.size() && run->inflight < kMaxParallelDials && !ctx.done()) {
      ++run->inflight;
      asio::co_spawn(
          ex,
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

// The raw connection for an address, from the transport that dials it.
static Task<Result<std::unique_ptr<RawConn>>> dialRaw(Context ctx, const Multiaddr& addr) {
  if (unsupportedTransport(addr)) co_return fail("transport not supported");
  if (websocket::canDial(addr)) co_return co_await websocket::dial(ctx, addr);
  auto tcpConn = co_await tcp::dial(ctx, addr);
  if (!tcpConn) co_return tcpConn.error();
  co_return std::unique_ptr<RawConn>(std::move(*tcpConn));
}

Task<Result<std::shared_ptr<Connection>>> Host::Impl::dialAddr(Context ctx, Multiaddr addr, PeerId peer) {
  auto self = shared_from_this();
  // A transport we lack says nothing about the network: refuse it before
  // the black-hole detectors count the dial.
  if (unsupportedTransport(addr)) co_return Error(kDialNotAttemptedId, "transport not supported");
  if (!blackHoleAllows(addr))
    co_return Error(kDialNotAttemptedId, "dial skipped: such dials from here have been failing (black hole)");
  if (quic::canDial(addr)) co_return co_await dialQuic(ctx, addr, peer);
  Error last("no security protocol to try");
  for (const auto& security : opts.security) {
    if (security == upgrader::kTlsProtocol && refusedTls.count(peer)) continue;
    auto raw = co_await dialRaw(ctx, addr);
    if (!raw) co_return raw.error();
    auto conn = co_await underContext<std::shared_ptr<Connection>>(
        ctx, upgrader::upgradeOutbound(ex, std::move(*raw), upgrade, security, peer));
    if (conn) co_return conn;
    last = conn.error();
    // The peer does not speak it: this connection is spent, try the next
    // protocol on a new one.
    if (conn.error().id != upgrader::kSecurityRefusedId) co_return last;
    if (security == upgrader::kTlsProtocol && refusedTls.size() < 4096) refusedTls.insert(peer);
  }
  co_return last;
}

}  // namespace p2p::host
