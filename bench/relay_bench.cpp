// Figures for a relayed connection against a direct one, printed (nothing
// asserted): one-stream throughput on a sink and the warm echo round trip,
// all hosts on 127.0.0.1 in this process on one event loop, TCP+Noise.
// The relay allows far more than the transfer, so only its forwarding
// stands between the two ends. With every host on one thread, the relayed
// throughput carries the relay's work too (two outer Noise sessions and
// its 2048-byte copies) on the same core.
//
// Then the relay's resident memory while 128 peers are only connected and
// while 128 hold reservations (each figure in a fresh process; the peers
// in a child process of their own so only the relay's side counts; the
// per-address limit raised, as all of them come from 127.0.0.1): the
// difference is what the reservations themselves cost.
//
// Last, the relay process's CPU per MiB forwarded, ours against
// js-libp2p's (bench/relay/relay_cpu.h). Pin the whole run for it, e.g.
// `taskset -c 12-14 relay_bench`: the relays, started as children, share
// the pinning.
//
//   relay_bench [--mib N] [--round-trips N] [--cpu-mib N] [--cpu-rounds N]
//               [--node PATH] [--no-js] [--cpu-only]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "p2p/host/basic/host.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/protocols/circuitv2/client/relay_client.h"
#include "p2p/protocols/circuitv2/service/relay_service.h"
#include "host/bench_protocols.h"
#include "relay/relay_cpu.h"
#include "relay/relay_hosts.h"

namespace {

using namespace p2p;
using namespace qiv::bench;
using Ms = std::chrono::duration<double, std::milli>;

struct Figures {
  double mibPerSecond = 0;
  double medianRoundTripMs = 0;
};

Task<Result<Figures>> measure(host::Host& from, PeerId to, uint64_t bytes, size_t roundTrips) {
  Figures f;
  auto took = co_await sinkOnce(from, marked(), to, bytes);
  if (!took) co_return took.error();
  f.mibPerSecond = double(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(*took).count();
  // The first round trips warm up.
  auto times = co_await echoRoundTrips(from, marked(), to, 20, roundTrips, 64);
  if (!times) co_return times.error();
  std::sort(times->begin(), times->end());
  f.medianRoundTripMs = Ms((*times)[times->size() / 2]).count();
  co_return f;
}

size_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// The child: `count` peers, none listening, each reserving at `relay`;
// they hold their reservations until standard input ends.
int runClients(size_t count, const std::string& relay, bool reserve) {
  boost::asio::io_context io;
  auto at = relay.rfind("/p2p/");
  PeerInfo info{*PeerId::parse(relay.substr(at + 5)), std::vector<Multiaddr>{*Multiaddr::parse(relay.substr(0, at))}};
  std::vector<std::shared_ptr<host::Host>> peers;
  for (size_t i = 0; i < count; ++i) {
    host::HostOptions o;
    o.identity = *crypto::PrivateKey::generateEd25519();
    o.security = {"/noise"};
    peers.push_back(*host::Host::create(io.get_executor(), std::move(o)));
  }
  size_t granted = 0;
  runOnLoop(io, [&]() -> Task<void> {
    for (auto& p : peers) {
      if (!reserve) {
        if (co_await p->connect(marked(), info)) ++granted;
      } else if (co_await p->findService<circuitv2::RelayClient>()->reserve(marked(), info)) {
        ++granted;
      }
    }
  });
  std::fprintf(stderr, "child: %zu of %zu reservations granted\n", granted, count);
  // Serve the connections until the parent closes our input.
  serveUntilInputEnds(io);
  return 0;
}

// Resident bytes the relay gains while `count` peers hold reservations.
std::optional<size_t> reservationMemory(boost::asio::io_context& io, size_t count, bool reserve) {
  circuitv2::RelayLimits limits;
  limits.reservationsPerIp = count;
  limits.maxReservations = count;
  auto o = loopbackOptions();
  o.relayService = limits;
  auto relay = makeHost(io, std::move(o));
  std::string target = relay->listenAddrs()[0].toString() + "/p2p/" + relay->id().toBase58();
  io.run_for(std::chrono::milliseconds(200));
  size_t before = residentBytes();
  int in[2];
  if (::pipe(in) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    std::string n = std::to_string(count);
    ::execl("/proc/self/exe", "relay_bench", "--clients", n.c_str(), "--relay", target.c_str(),
            reserve ? "--reserve" : "--connect", (char*)nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  auto service = relay->findService<circuitv2::RelayService>();
  auto end = Clock::now() + std::chrono::seconds(120);
  auto ready = [&] { return reserve ? service->reservations() : relay->connectedPeers().size(); };
  while (ready() < count && Clock::now() < end) io.run_for(std::chrono::milliseconds(20));
  io.run_for(std::chrono::milliseconds(500));
  size_t held = ready();
  size_t after = residentBytes();
  ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) io.run_for(std::chrono::milliseconds(20));
  relay->close();
  if (held < count) return std::nullopt;
  return after > before ? after - before : 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 4 < argc; ++i)
    if (!std::strcmp(argv[i], "--clients"))
      return runClients(std::strtoull(argv[i + 1], nullptr, 10), argv[i + 3], !std::strcmp(argv[i + 4], "--reserve"));
  // One memory figure in a process of its own, so neither sees the
  // other's freed memory.
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--memory")) {
      boost::asio::io_context io;
      bool reserve = !std::strcmp(argv[i + 1], "reserve");
      auto grown = reservationMemory(io, 128, reserve);
      if (!grown) return 1;
      std::printf("relay resident memory with 128 peers %s: +%.1f KiB, %.1f KiB per peer\n",
                  reserve ? "holding reservations" : "only connected", *grown / 1024.0, *grown / 1024.0 / 128);
      return 0;
    }
  if (argc == 3 && !std::strcmp(argv[1], "--relay-process")) return serveRelayProcess(std::strtoull(argv[2], nullptr, 10));
  uint64_t mib = 256;
  size_t roundTrips = 500;
  RelayCpuSettings cpu;
  bool cpuOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-js") cpu.withJs = false;
    else if (a == "--cpu-only") cpuOnly = true;
    else if (i + 1 >= argc) return std::fprintf(stderr, "%s needs a value\n", argv[i]), 2;
    else if (a == "--mib") mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--round-trips") roundTrips = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--cpu-mib") cpu.mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--cpu-rounds") cpu.rounds = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--node") cpu.node = argv[++i];
    else return std::fprintf(stderr, "unknown argument %s\n", argv[i]), 2;
  }
  if (cpuOnly) return compareRelayCpu(cpu) ? 0 : 1;
  boost::asio::io_context io;
  auto relayOptions = loopbackOptions();
  relayOptions.relayService = generousRelayLimits();
  auto relay = makeHost(io, std::move(relayOptions));
  auto a = makeHost(io), b = makeHost(io), c = makeHost(io);
  for (auto* h : {b.get(), c.get()}) {
    h->setStreamHandler(kSinkProtocol, sinkHandler());
    h->setStreamHandler(kEchoProtocol, echoHandler());
  }
  Result<Figures> direct = fail("not run"), relayed = fail("not run");
  // Built outside the coroutine: braced lists inside them trip GCC 12.
  PeerInfo bInfo{b->id(), b->listenAddrs()};
  PeerInfo relayInfo{relay->id(), relay->listenAddrs()};
  auto circuit =
      *Multiaddr::parse(relay->listenAddrs()[0].toString() + "/p2p/" + relay->id().toBase58() + "/p2p-circuit");
  PeerInfo viaRelay{c->id(), std::vector<Multiaddr>{circuit}};
  runOnLoop(io, [&]() -> Task<void> {
    // a to b directly; a to c only through the relay.
    if (auto st = co_await a->connect(marked(), bInfo); !st) co_return;
    direct = co_await measure(*a, b->id(), mib << 20, roundTrips);
    auto granted = co_await c->findService<circuitv2::RelayClient>()->reserve(marked(), relayInfo);
    if (!granted) {
      relayed = granted.error();
      co_return;
    }
    if (auto st = co_await a->connect(marked(), viaRelay); !st) {
      relayed = st.error();
      co_return;
    }
    relayed = co_await measure(*a, c->id(), mib << 20, roundTrips);
  });
  if (!direct || !relayed) {
    std::fprintf(stderr, "failed: %s\n", (!direct ? direct : relayed).error().message.c_str());
    return 1;
  }
  std::printf("%-34s %12s %12s\n", "TCP+Noise+Yamux, 127.0.0.1", "direct", "relayed");
  std::printf("%-34s %12.1f %12.1f\n", "one stream, MiB/s", direct->mibPerSecond, relayed->mibPerSecond);
  std::printf("%-34s %12.3f %12.3f\n", "warm echo round trip, median ms", direct->medianRoundTripMs,
              relayed->medianRoundTripMs);
  std::printf("relayed round trip / two direct hops: %.2f\n",
              relayed->medianRoundTripMs / (2 * direct->medianRoundTripMs));
  for (auto* h : {a.get(), b.get(), c.get(), relay.get()}) h->close();
  std::fflush(stdout);
  for (const char* mode : {"connect", "reserve"}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/proc/self/exe", "relay_bench", "--memory", mode, (char*)nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return compareRelayCpu(cpu) ? 0 : 1;
}
