// Figures for the loopback bridge, printed as a table (nothing asserted):
//   1. latency of GET /peer/{R}/qiv-mainnet/health through a requesting
//      daemon to a serving daemon, against its floor: two warm-stream echo
//      round trips between our hosts plus one direct GET of the stand-in
//      local node;
//   2. requests per second of GET /qiv-self with 8 keep-alive clients,
//      against a trivial server answering a document of the same size,
//      thread per connection, and against the same answers from one
//      thread's epoll loop (the daemon serves from one thread too);
//   3. 64 concurrent remote-read clients: which statuses come back (only
//      200 and 429 are right), the daemons' descriptors before and after,
//      and whether every slot is free again afterwards.
// The benchmark enters a network namespace of its own, so the stand-in
// local node can take the real port 127.0.0.1:18743.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "bridge/plain_http.h"
#include "host/bench_protocols.h"
#include "host/child.h"
#include "host/figures.h"
#include "host/loop_thread.h"
#include "p2p/host/basic/host.h"
#include "qivpeer/chain.h"

using namespace qiv::bench;
namespace fs = std::filesystem;
using p2p::Clock;

namespace {

constexpr uint16_t kLocalNodePort = 18743;
constexpr uint16_t kServerP2p = 19101, kServerBridge = 19102, kClientP2p = 19103, kClientBridge = 19104;
constexpr uint16_t kTrivialPort = 19105, kSingleThreadPort = 19106;

bool enterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

std::string healthDocument() {
  return std::string("{\"network\":\"") + std::string(qiv::chainNetwork) + "\",\"genesis\":\"" +
         std::string(qiv::chainGenesis) + "\",\"checkpoint\":\"" + std::string(qiv::chainCheckpoint) +
         "\",\"height\":123456,\"peers\":8,\"synced\":true}";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++n;
  return n;
}

struct Daemon {
  std::unique_ptr<Child> child;
  std::string peer;
};

p2p::Result<Daemon> startDaemon(const fs::path& dir, uint16_t p2pPort, uint16_t bridgePort,
                                std::vector<std::string> extra) {
  std::vector<std::string> argv{QIV_QIVPEER_BINARY, "-port", std::to_string(p2pPort), "-bridge",
                                std::to_string(bridgePort), "-key", (dir / "key").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  fs::create_directories(dir);
  auto child = Child::spawn(argv, dir.string());
  if (!child) return child.error();
  auto line = (*child)->waitLine(Output::Stderr, [](const std::string& l) { return l.find("/p2p/") != std::string::npos; },
                                 Millis(20000));
  if (!line) return p2p::fail("daemon did not start: " + (*child)->errorTail());
  Daemon d{std::move(*child), line->substr(line->rfind('/') + 1)};
  HttpClient probe("127.0.0.1", bridgePort);
  for (int i = 0; i < 200; ++i) {
    if (auto r = probe.get("/qiv-self"); r && r->status == 200) return d;
    std::this_thread::sleep_for(Millis(50));
  }
  return p2p::fail("bridge did not answer: " + d.child->errorTail());
}

std::vector<double> timedGets(HttpClient& c, const std::string& target, size_t n, std::map<unsigned, size_t>* statuses) {
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = c.get(target);
    auto t1 = Clock::now();
    if (statuses) ++(*statuses)[r ? r->status : 0];
    if (r && r->status == 200) out.push_back(ms(t1 - t0));
  }
  return out;
}

// Requests per second of `clients` keep-alive clients for `seconds`.
double rate(uint16_t port, const std::string& target, int clients, double seconds) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      HttpClient c("127.0.0.1", port);
      while (!stop)
        if (auto r = c.get(target); r && r->status == 200) done.fetch_add(1);
    });
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return double(done) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  if (!enterOwnNetwork()) {
    std::fprintf(stderr, "bridge_bench: needs to create a network namespace (run as root)\n");
    return 1;
  }
  auto dir = fs::temp_directory_path() / ("qiv-bridge-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string health = healthDocument();
  std::string self(1024, 'x');  // a document the size of a /qiv-self answer
  TrivialServer localNode({{"/qiv-mainnet/health", health}, {"/qiv-self", "{\"pad\":\"" + self + "\"}"}});
  if (auto st = localNode.start("127.0.0.1", kLocalNodePort); !st) {
    std::fprintf(stderr, "bridge_bench: %s\n", st.error().message.c_str());
    return 1;
  }
  TrivialServer trivial({{"/qiv-self", "{\"pad\":\"" + self + "\"}"}});
  (void)trivial.start("127.0.0.1", kTrivialPort);
  SingleThreadServer singleThread({{"/qiv-self", "{\"pad\":\"" + self + "\"}"}});
  (void)singleThread.start("127.0.0.1", kSingleThreadPort);

  auto server = startDaemon(dir / "server", kServerP2p, kServerBridge, {});
  if (!server) return std::fprintf(stderr, "bridge_bench: %s\n", server.error().message.c_str()), 1;
  auto seed = "/ip4/127.0.0.1/tcp/" + std::to_string(kServerP2p) + "/p2p/" + server->peer;
  auto client = startDaemon(dir / "client", kClientP2p, kClientBridge, {"-seeds", seed, "-remote", server->peer});
  if (!client) return std::fprintf(stderr, "bridge_bench: %s\n", client.error().message.c_str()), 1;

  Table table;
  HttpClient bridge("127.0.0.1", kClientBridge);
  // The fixed-peer route verifies the server and records it, so the
  // per-peer route is open afterwards.
  std::map<unsigned, size_t> warm;
  timedGets(bridge, "/qiv-mainnet/health", 20, &warm);
  const std::string peerRead = "/peer/" + server->peer + "/qiv-mainnet/health";
  auto reads = timedGets(bridge, peerRead, 300, nullptr);
  table.add({"GET /peer/{R}/qiv-mainnet/health", "bridge", "ms", reads, reads.empty() ? "no 200 answers" : "", false});

  // The floor: two warm echo round trips (TLS, as the daemons speak) of a
  // health document's size, plus one direct GET of the local node.
  {
    LoopThread a, b;
    std::shared_ptr<p2p::host::Host> listener, dialer;
    std::vector<p2p::Multiaddr> addrs;
    b.call([&] {
      p2p::host::HostOptions o;
      o.identity = *p2p::crypto::PrivateKey::generateEd25519();
      o.listenAddrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
      listener = *p2p::host::Host::create(b.executor(), o);
      listener->setStreamHandler(kEchoProtocol, echoHandler());
      addrs = listener->listenAddrs();
    });
    a.call([&] {
      p2p::host::HostOptions o;
      o.identity = *p2p::crypto::PrivateKey::generateEd25519();
      dialer = *p2p::host::Host::create(a.executor(), o);
    });
    auto id = listener->id();
    auto times = a.run<std::vector<Clock::duration>>([&]() -> p2p::Task<p2p::Result<std::vector<Clock::duration>>> {
      auto ctx = p2p::Context::background().withTimeout(std::chrono::seconds(60));
      // A named value: GCC 12 mishandles braced temporaries in co_await.
      p2p::PeerInfo target{id, addrs};
      (void)co_await dialer->connect(ctx, target);
      co_return co_await echoRoundTrips(*dialer, ctx, id, 50, 300, health.size() + 4);
    });
    HttpClient direct("127.0.0.1", kLocalNodePort);
    auto gets = timedGets(direct, "/qiv-mainnet/health", 300, nullptr);
    std::vector<double> floor;
    if (times) {
      for (size_t i = 0; i < times->size() && i < gets.size(); ++i) floor.push_back(2 * ms((*times)[i]) + gets[i]);
    }
    table.add({"GET /peer/{R}/qiv-mainnet/health", "floor", "ms", floor, times ? "" : times.error().message, true});
    // Hosts end on their own loops, never on this thread.
    a.call([&] {
      dialer->close();
      dialer.reset();
    });
    b.call([&] {
      listener->close();
      listener.reset();
    });
  }

  // /qiv-self with 8 keep-alive clients against the trivial server.
  // The daemon serves from one thread; the single-threaded server is the
  // like-for-like yardstick, the thread-per-connection one the goal's.
  std::vector<double> bridgeRate, trivialRate, singleRate;
  for (int i = 0; i < 3; ++i) {
    trivialRate.push_back(rate(kTrivialPort, "/qiv-self", 8, 2.0));
    singleRate.push_back(rate(kSingleThreadPort, "/qiv-self", 8, 2.0));
    bridgeRate.push_back(rate(kClientBridge, "/qiv-self", 8, 2.0));
  }
  table.add({"GET /qiv-self, 8 keep-alive clients", "trivial server", "req/s", trivialRate, "", true});
  table.add({"GET /qiv-self, 8 keep-alive clients", "bridge", "req/s", bridgeRate, "", false});
  table.add({"GET /qiv-self, 8 clients, vs one thread", "one-thread server", "req/s", singleRate, "", true});
  table.add({"GET /qiv-self, 8 clients, vs one thread", "bridge", "req/s", bridgeRate, "", false});

  // 64 concurrent remote readers.
  size_t fdsClientBefore = openDescriptors(client->child->pid()), fdsServerBefore = openDescriptors(server->child->pid());
  std::mutex mu;
  std::map<unsigned, size_t> statuses;
  {
    std::vector<std::thread> readers;
    for (int i = 0; i < 64; ++i)
      readers.emplace_back([&] {
        HttpClient c("127.0.0.1", kClientBridge);
        std::map<unsigned, size_t> mine;
        timedGets(c, peerRead, 10, &mine);
        std::lock_guard lock(mu);
        for (auto& [k, v] : mine) statuses[k] += v;
      });
    for (auto& t : readers) t.join();
  }
  std::this_thread::sleep_for(Millis(500));
  size_t fdsClientAfter = openDescriptors(client->child->pid()), fdsServerAfter = openDescriptors(server->child->pid());
  // Every slot free again: eight reads in a row, all answered.
  std::map<unsigned, size_t> after;
  {
    std::vector<std::thread> eight;
    for (int i = 0; i < 8; ++i)
      eight.emplace_back([&] {
        HttpClient c("127.0.0.1", kClientBridge);
        std::map<unsigned, size_t> mine;
        timedGets(c, peerRead, 1, &mine);
        std::lock_guard lock(mu);
        for (auto& [k, v] : mine) after[k] += v;
      });
    for (auto& t : eight) t.join();
  }

  table.print();
  std::printf("\n64 concurrent readers x 10 requests: ");
  for (auto& [status, n] : statuses) std::printf("%u: %zu  ", status, n);
  std::printf("\n  descriptors requester %zu -> %zu, server %zu -> %zu\n", fdsClientBefore, fdsClientAfter,
              fdsServerBefore, fdsServerAfter);
  std::printf("  afterwards, 8 simultaneous reads: ");
  for (auto& [status, n] : after) std::printf("%u: %zu  ", status, n);
  std::printf("\n");
  client->child.reset();
  server->child.reset();
  localNode.stop();
  trivial.stop();
  singleThread.stop();
  fs::remove_all(dir);
  return 0;
}
