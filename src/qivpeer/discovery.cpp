#include "qivpeer/discovery.h"

#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/base/context_await.h"
#include "p2p/base/notifier.h"
#include "p2p/host/basic/host.h"
#include "qivpeer/address_classes.h"
#include "qivpeer/cache_file.h"
#include "qivpeer/chain.h"
#include "qivpeer/log.h"

namespace qiv {

namespace {

namespace asio = boost::asio;

// Waits `d`, or less when `run` ends first. False when the loop must end.
p2p::Task<bool> pause(p2p::Context run, p2p::Clock::duration d) {
  co_await p2p::waitDone(run.withTimeout(d));
  co_return !run.done();
}

// The dial tasks of one cycle. Each task holds one of the 4 slots from its
// start to its end, so the slots taken are also the tasks still to wait
// for; the dispatcher is the only one waiting, on `changed`.
struct DialCycle {
  explicit DialCycle(const asio::any_io_executor& ex) : changed(ex) {}
  size_t running = 0;
  p2p::Notifier changed;
};

class SlotRelease {
 public:
  explicit SlotRelease(std::shared_ptr<DialCycle> c) : cycle_(std::move(c)) {}
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  ~SlotRelease() {
    --cycle_->running;
    cycle_->changed.notify();
  }

 private:
  std::shared_ptr<DialCycle> cycle_;
};

p2p::Task<void> dialOne(std::shared_ptr<DialCycle> cycle, p2p::Context run, ConnectFn connect, p2p::PeerInfo peer) {
  SlotRelease release(std::move(cycle));
  auto limit = run.withTimeout(configuredDialTimeout);
  auto st = co_await connect(limit, peer);
  if (st) logLine("Configured peer connected " + peer.id.toBase58());
  limit.cancel();
}

std::string health() { return "/health"; }

p2p::Task<void> verifyRendezvousPeers(p2p::Context cycle, p2p::host::Host& host, Rendezvous& rd,
                                      const RememberFn& remember, const QueryFn& query) {
  const std::string ns = rendezvousNamespace();
  (void)co_await rd.advertise(cycle, ns);
  auto found = co_await rd.findPeers(cycle, ns, maxRendezvousPeers);
  if (!found) co_return;
  auto& feed = **found;
  size_t examined = 0;
  // Each peer is verified as it arrives, while the lookup goes on; the
  // queries have their own limit, so those delivered before the end are
  // all processed even after the cycle's time is over.
  while (auto next = co_await feed.next()) {
    const p2p::PeerInfo& p = *next;
    // The lookup is asked for 16; this holds the bound whatever it gives.
    if (examined++ == maxRendezvousPeers) break;
    if (p.id == host.id() || p.addrs.empty()) continue;
    std::vector<p2p::Multiaddr> reachable;
    for (const auto& a : p.addrs)
      if (publicDial(a)) reachable.push_back(a);
    if (reachable.empty()) continue;
    (void)host.peerStore().addAddrs(p.id, reachable, rendezvousAddrTtl);
    // Not bounded by the cycle: the query has its own limit.
    if (co_await query(p.id, health())) {
      remember(p.id);
      logLine("QIV peer verified identity " + p.id.toBase58());
    }
  }
}

}  // namespace

p2p::Task<void> dialConfigured(p2p::Context run, p2p::host::Host& host, std::vector<p2p::PeerInfo> seeds,
                               std::vector<p2p::PeerInfo> relays, std::string cachePath, ConnectFn connect) {
  if (!connect)
    connect = [&host](p2p::Context ctx, p2p::PeerInfo p) { return host.connect(std::move(ctx), std::move(p)); };
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::vector<p2p::PeerInfo> configured = seeds;
    configured.insert(configured.end(), relays.begin(), relays.end());
    auto cached = cachedPeers(cachePath);
    configured.insert(configured.end(), cached.begin(), cached.end());

    std::unordered_set<p2p::PeerId> dispatched;
    auto cycle = std::make_shared<DialCycle>(ex);
    for (const auto& p : configured) {
      if (run.done()) break;
      if (dispatched.contains(p.id) || p.id == host.id()) continue;
      // Only a direct connection counts: a peer reached over a relay is
      // dialled for a direct one.
      if (host.connectedness(p.id) == p2p::host::Connectedness::Connected) continue;
      dispatched.insert(p.id);
      while (cycle->running >= maxConcurrentDials) co_await cycle->changed.wait();
      if (run.done()) break;  // ended while waiting for a slot
      ++cycle->running;
      asio::co_spawn(ex, dialOne(cycle, run, connect, p), asio::detached);
    }
    while (cycle->running > 0) co_await cycle->changed.wait();

    const std::string self = host.id().toBase58();
    for (const auto& a : host.addrs()) logLine("P2P address " + a.toString() + "/p2p/" + self);
    if (!co_await pause(run, dialCyclePause)) co_return;
  }
}

p2p::Task<void> discoverAndVerify(p2p::Context run, p2p::host::Host& host, RememberFn remember, Registry& registry,
                                  std::string cachePath, Rendezvous* rd, QueryFn query) {
  for (;;) {
    auto cycle = run.withTimeout(discoveryCycleLimit);
    for (const auto& p : host.connectedPeers()) {
      if (cycle.done()) break;
      if (co_await query(p, health())) remember(p);
    }
    if (rd) co_await verifyRendezvousPeers(cycle, host, *rd, remember, query);
    cycle.cancel();
    // freshIds copies the IDs under the registry lock; the file is written
    // after it is released.
    saveVerified(host, cachePath, registry.freshIds());
    if (!co_await pause(run, discoveryCyclePause)) co_return;
  }
}

}  // namespace qiv
