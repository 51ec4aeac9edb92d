// A DHT node of ours for the DHT lab (bench/run-dht-lab.sh): the daemon's
// host and DHT, in server mode, joined to the lab's network through its
// seeds. After a warm-up it runs lookups one after another and prints one
// JSON line for each: the rendezvous key's providers (up to 16, as the
// daemon's discovery asks) or the closest peers of a random key, with the
// time until the lookup delivered and the requests it sent. It is the
// counterpart of bench/js/dht_lab_probe.mjs, which does the same with
// js-libp2p's DHT, so both sets of figures come from one network.
//
// With --check-servers it first connects to every address in the file
// (one multiaddr ending in /p2p/<id> per line) and prints how many of
// those peers announce the DHT protocol, that is serve it.
//
//   dht_lab_probe --port P --seeds <addr,addr> [--lookups N (20)]
//                 [--warmup S (20)] [--check-servers FILE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/host/basic/host.h"
#include "p2p/protocols/kad/dht.h"
#include "p2p/protocols/kad/rendezvous_key.h"
#include "qivpeer/chain.h"

namespace {

using namespace p2p;
using Ms = std::chrono::duration<double, std::milli>;

struct Args {
  int port = 0;
  std::vector<PeerInfo> seeds;
  int lookups = 20;
  int warmup = 20;
  std::string checkServers;
};

std::optional<PeerInfo> infoOf(const std::string& text) {
  auto a = Multiaddr::parse(text);
  if (!a) return std::nullopt;
  auto id = a->peerId();
  if (!id) return std::nullopt;
  return PeerInfo{*id, {a->splitLast().first}};
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], v = argv[i + 1];
    if (flag == "--port") a.port = std::atoi(v.c_str());
    else if (flag == "--lookups") a.lookups = std::atoi(v.c_str());
    else if (flag == "--warmup") a.warmup = std::atoi(v.c_str());
    else if (flag == "--check-servers") a.checkServers = v;
    else if (flag == "--seeds") {
      for (size_t at = 0; at <= v.size();) {
        size_t end = v.find(',', at);
        if (end == std::string::npos) end = v.size();
        if (auto p = infoOf(v.substr(at, end - at))) a.seeds.push_back(*p);
        at = end + 1;
      }
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return a;
}

Task<void> sleepFor(Clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Connects to every listed peer, 32 at a time, and counts those whose
// identify announced the DHT protocol.
Task<void> checkServers(std::shared_ptr<host::Host> h, std::string file) {
  std::vector<PeerInfo> peers;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (auto p = infoOf(line)) peers.push_back(*p);
  size_t reached = 0, serving = 0, next = 0, running = 0;
  auto one = [&](PeerInfo p) -> Task<void> {
    auto ok = co_await h->connect(Context::background().withTimeout(std::chrono::seconds(10)), p);
    if (ok) {
      ++reached;
      for (int i = 0; i < 100; ++i) {
        if (kad::announcesOurDht(h->peerStore().protocols(p.id))) {
          ++serving;
          break;
        }
        co_await sleepFor(std::chrono::milliseconds(50));
      }
    }
    --running;
  };
  auto ex = co_await boost::asio::this_coro::executor;
  while (next < peers.size() || running > 0) {
    while (running < 32 && next < peers.size()) {
      ++running;
      boost::asio::co_spawn(ex, one(peers[next++]), boost::asio::detached);
    }
    co_await sleepFor(std::chrono::milliseconds(20));
  }
  std::printf("{\"impl\":\"ours\",\"servers\":%zu,\"reached\":%zu,\"listed\":%zu}\n", serving, reached, peers.size());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse(argc, argv);
  boost::asio::io_context io;
  host::HostOptions o;
  o.identity = *crypto::PrivateKey::generateEd25519();
  o.listenAddrs = {*Multiaddr::parse("/ip4/0.0.0.0/tcp/" + std::to_string(args.port))};
  auto created = host::Host::create(io.get_executor(), std::move(o));
  if (!created) {
    std::fprintf(stderr, "host: %s\n", created.error().message.c_str());
    return 1;
  }
  auto h = *created;

  std::optional<kad::LookupSummary> last;
  kad::DhtOptions dopts;
  dopts.mode = kad::Mode::Server;
  dopts.bootstrapPeers = args.seeds;
  dopts.onLookupDone = [&](const kad::LookupSummary& s) { last = s; };
  auto dht = kad::Dht::start(h, dopts);
  (void)dht->bootstrap();

  bool done = false;
  boost::asio::co_spawn(io, [&]() -> Task<void> {
    co_await sleepFor(std::chrono::seconds(args.warmup));
    if (!args.checkServers.empty()) co_await checkServers(h, args.checkServers);
    auto providerKey = kad::rendezvousKey(qiv::rendezvousNamespace()).multihash();
    std::mt19937_64 rng(std::random_device{}());
    for (int i = 0; i < args.lookups; ++i) {
      bool providers = i % 2 == 0;
      last.reset();
      auto begun = Clock::now();
      size_t found = 0;
      if (providers) {
        auto feed = co_await dht->findProviders(Context::background().withTimeout(std::chrono::seconds(20)),
                                                Bytes(providerKey.begin(), providerKey.end()), 16);
        if (feed)
          while (co_await (*feed)->next()) ++found;
      } else {
        Bytes target(32);
        for (auto& b : target) b = uint8_t(rng());
        auto peers = co_await dht->closestPeers(Context::background().withTimeout(std::chrono::seconds(20)), target);
        if (peers) found = peers->size();
      }
      double ms = Ms(Clock::now() - begun).count();
      // A provider lookup that had enough is stopped after its feed ends:
      // its figures come a moment later.
      for (int wait = 0; wait < 50 && !last; ++wait) co_await sleepFor(std::chrono::milliseconds(10));
      std::printf("{\"impl\":\"ours\",\"kind\":\"%s\",\"ms\":%.1f,\"messages\":%zu,\"found\":%zu,\"table\":%zu}\n",
                  providers ? "providers" : "closest", ms, last ? last->stats.requests : size_t(0), found,
                  dht->routingTableSize());
      std::fflush(stdout);
    }
    done = true;
  }, boost::asio::detached);
  while (!done) io.run_one();
  dht->stop();
  h->close();
  io.run_for(std::chrono::milliseconds(200));
  return 0;
}
