/*
 * Starts each relay as a child process, sends the same transfer through them in turn and prints
 * the processor time each spent per MiB. Our relay is this same program started again, which
 * announces its address from serveRelayProcess; the js one is a node script. Either way the
 * announced address fills a RelayUnderTest, which owns the process and gathers its samples.
 * compareRelayCpu drives the rounds through pushThrough and prints medians at the end. The js
 * relay must stay last in the list, because the closing ratios divide by the last entry.
 */
#include "relay/relay_cpu.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "host/bench_protocols.h"
#include "host/child.h"
#include "host/js_peers.h"
#include "host/process_cpu.h"
#include "json/reader.h"
#include "p2p/protocols/circuitv2/client/relay_client.h"
#include "relay/relay_hosts.h"

namespace qiv::bench {

using namespace p2p;

namespace {

constexpr Millis kStartWait{60'000};

// One relay under test, running in its own process.
struct RelayUnderTest {
  std::string name;
  // Sole owner of the child, so entries can be moved into the list but not copied.
  std::unique_ptr<Child> process;
  PeerInfo info;
  std::string target;  // its address with /p2p/<id>
  // One entry per measured round; the warm-up round adds none.
  std::vector<double> cpuMsPerMiB, mibPerSecond;
};

// Splits at the last "/p2p/", whose length is the 5 skipped: the address lies before it, the peer
// id after. Both parse results are used unchecked, so the target must be well formed.
PeerInfo infoFromTarget(const std::string& target) {
  auto at = target.rfind("/p2p/");
  return PeerInfo{*PeerId::parse(target.substr(at + 5)), std::vector<Multiaddr>{*Multiaddr::parse(target.substr(0, at))}};
}

Result<RelayUnderTest> startOurs(size_t bufferSize) {
  char self[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return fail("cannot find this program");
  auto child = Child::spawn({std::string(self, size_t(n)), "--relay-process", std::to_string(bufferSize)}, "");
  if (!child) return child.error();
  // Other output lines are passed over until one starts with the prefix that serveRelayProcess
  // prints.
  auto line = (*child)->waitLine(
      Output::Stdout, [](const std::string& l) { return l.rfind("listening ", 0) == 0; }, kStartWait);
  if (!line) return fail("our relay printed no address: " + (*child)->errorTail());
  RelayUnderTest r;
  r.name = "ours, " + std::to_string(bufferSize) + "-byte buffer";
  r.process = std::move(*child);
  // "listening " is 10 characters long; the rest of the line is the target.
  r.target = line->substr(10);
  r.info = infoFromTarget(r.target);
  return r;
}

// Used only in the relay's display name, so a missing file or field yields "?" and not an error.
std::string packageVersion(const JsRuntime& js, const std::string& package) {
  std::ifstream in(js.interopDir() + "/node_modules/" + package + "/package.json");
  std::ostringstream read;
  read << in.rdbuf();
  // The object's fields are views into the text, which must outlive them.
  const std::string text = read.str();
  auto doc = json::decodeObject(text);
  if (!doc) return "?";
  auto v = doc->find("version");
  if (!v) return "?";
  auto s = json::decodeString(*v);
  return s ? *s : "?";
}

Result<RelayUnderTest> startJs(const JsRuntime& js) {
  // The data limit below, 1099511627776, equals 1 << 40, the circuitData of generousRelayLimits.
  // Change both together or the relays run under different limits.
  auto argv = js.nodeCommand();
  // Limits far above the transfer, as ours get.
  for (auto a : {"relay_peer.mjs", "relay", "--data", "1099511627776", "--duration", "3600000"}) argv.push_back(a);
  auto child = Child::spawn(argv, js.interopDir());
  if (!child) return child.error();
  // Any line is accepted, so the script's first line must be the JSON object with its "addrs".
  auto line = (*child)->waitLine(Output::Stdout, [](const std::string&) { return true; }, kStartWait);
  if (!line) return fail("relay_peer.mjs printed nothing: " + (*child)->errorTail());
  auto doc = json::decodeObject(*line);
  auto addrs = doc ? doc->find("addrs") : std::nullopt;
  // A failure at any step falls through to an empty or failed list, so the single check below
  // covers them all.
  auto list = addrs ? json::decodeArray(*addrs) : Result<std::vector<std::string_view>>(fail(""));
  if (!list || list->empty()) return fail("relay_peer.mjs said " + *line);
  auto target = json::decodeString(list->front());
  // infoFromTarget depends on this marker being present.
  if (!target || target->find("/p2p/") == std::string::npos) return fail("relay_peer.mjs said " + *line);
  RelayUnderTest r;
  r.name = "js-libp2p, circuit-relay-v2 " + packageVersion(js, "@libp2p/circuit-relay-v2");
  r.process = std::move(*child);
  r.target = *target;
  r.info = infoFromTarget(r.target);
  return r;
}

struct Transfer {
  double relayCpuSeconds = 0, wallSeconds = 0;
};

// Two fresh clients: one reserves at the relay, the other dials it over
// the relay and pushes `bytes` on one stream; only the push is timed.
Result<Transfer> pushThrough(const RelayUnderTest& relay, uint64_t bytes) {
  // The loop and both clients are new for every transfer, so no connection or reservation carries
  // over from the previous one.
  boost::asio::io_context io;
  auto options = [] {
    auto o = loopbackOptions();
    o.holePunching = false;  // the bytes must keep going through the relay
    return o;
  };
  auto sender = makeHost(io, options()), receiver = makeHost(io, options());
  receiver->setStreamHandler(kSinkProtocol, sinkHandler());
  PeerInfo viaRelay{receiver->id(), std::vector<Multiaddr>{*Multiaddr::parse(relay.target + "/p2p-circuit")}};
  Result<Transfer> out = fail("not run");
  const pid_t pid = relay.process->pid();
  runOnLoop(io, [&]() -> Task<void> {
    // The reservation has to come first: a circuit relay refuses connections to a peer that holds
    // none.
    auto granted = co_await receiver->findService<circuitv2::RelayClient>()->reserve(marked(), relay.info);
    if (!granted) {
      out = granted.error().wrap("reservation");
      co_return;
    }
    if (auto st = co_await sender->connect(marked(), viaRelay); !st) {
      out = st.error().wrap("relayed dial");
      co_return;
    }
    // The two readings enclose only the push, which keeps the reservation and the dial out of the
    // relay's figure.
    auto cpuBefore = cpuSeconds(pid);
    auto took = co_await sinkOnce(*sender, marked(), receiver->id(), bytes);
    auto cpuAfter = cpuSeconds(pid);
    if (!took) {
      out = took.error().wrap("push");
      co_return;
    }
    if (!cpuBefore || !cpuAfter) {
      out = fail("the relay's process is gone");
      co_return;
    }
    Transfer t;
    t.wallSeconds = std::chrono::duration<double>(*took).count();
    t.relayCpuSeconds = *cpuAfter - *cpuBefore;
    out = t;
  });
  sender->close();
  receiver->close();
  // Closing leaves work queued on the loop. This gives it up to 100 ms to run before the hosts and
  // the loop are destroyed.
  io.run_for(std::chrono::milliseconds(100));
  return out;
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int serveRelayProcess(size_t bufferSize) {
  boost::asio::io_context io;
  auto limits = generousRelayLimits();
  limits.bufferSize = bufferSize;
  // Every client reserves anew from 127.0.0.1.
  limits.maxReservations = limits.reservationsPerIp = 1024;
  auto o = loopbackOptions();
  o.relayService = limits;
  auto relay = makeHost(io, std::move(o));
  std::printf("listening %s/p2p/%s\n", relay->listenAddrs()[0].toString().c_str(), relay->id().toBase58().c_str());
  // Standard output is a pipe here and buffered, so without the flush the parent would wait for a
  // line that never leaves this process.
  std::fflush(stdout);
  serveUntilInputEnds(io);
  return 0;
}

bool compareRelayCpu(const RelayCpuSettings& settings) {
  std::vector<RelayUnderTest> relays;
  for (size_t buffer : {size_t(2048), size_t(64 * 1024)}) {
    auto r = startOurs(buffer);
    if (!r) {
      std::fprintf(stderr, "our relay: %s\n", r.error().message.c_str());
      return false;
    }
    relays.push_back(std::move(*r));
  }
  std::unique_ptr<JsRuntime> js;
  if (settings.withJs) {
    auto runtime = JsRuntime::prepare(QIV_SOURCE_DIR, settings.node);
    if (!runtime) {
      std::fprintf(stderr, "js relay: %s\n", runtime.error().message.c_str());
      return false;
    }
    js = std::move(*runtime);
    auto r = startJs(*js);
    if (!r) {
      std::fprintf(stderr, "js relay: %s\n", r.error().message.c_str());
      return false;
    }
    relays.push_back(std::move(*r));
  }
  // MiB to bytes: the default 128 becomes 134217728.
  const uint64_t bytes = settings.mib << 20;
  // A first short round warms every relay up (node's compiler, our pools).
  for (size_t round = 0; round <= settings.rounds; ++round) {
    for (auto& r : relays) {
      // Round 0 is the warm-up, capped at 16 MiB and not recorded. With 5 rounds the loop
      // therefore passes 6 times.
      auto t = pushThrough(r, round == 0 ? std::min<uint64_t>(bytes, 16u << 20) : bytes);
      if (!t) {
        std::fprintf(stderr, "%s: %s\n%s", r.name.c_str(), t.error().message.c_str(), r.process->errorTail().c_str());
        return false;
      }
      if (round == 0) continue;
      // For example, 0.64 s of processor time over 128 MiB is 640 / 128 = 5 ms per MiB.
      r.cpuMsPerMiB.push_back(t->relayCpuSeconds * 1000.0 / double(settings.mib));
      r.mibPerSecond.push_back(double(settings.mib) / t->wallSeconds);
    }
  }
  std::printf("\nrelay process CPU per MiB forwarded: %llu MiB on one stream, TCP+Noise+Yamux, 127.0.0.1,"
              " median of %zu rounds\n",
              (unsigned long long)settings.mib, settings.rounds);
  if (js) std::printf("(node %s)\n", js->version().c_str());
  std::printf("%-44s %14s %14s %10s\n", "relay", "CPU ms/MiB", "(min-max)", "MiB/s");
  for (auto& r : relays) {
    // Both iterators are dereferenced below, so at least one measured round is required.
    auto [lo, hi] = std::minmax_element(r.cpuMsPerMiB.begin(), r.cpuMsPerMiB.end());
    char range[64];
    std::snprintf(range, sizeof range, "%.2f-%.2f", *lo, *hi);
    std::printf("%-44s %14.2f %14s %10.1f\n", r.name.c_str(), median(r.cpuMsPerMiB), range, median(r.mibPerSecond));
  }
  if (js) {
    // The js relay was added last, so back() is its entry and the loop stops one short of it.
    double theirs = median(relays.back().cpuMsPerMiB);
    for (size_t i = 0; i + 1 < relays.size(); ++i)
      std::printf("CPU per MiB, %s / js: %.2f\n", relays[i].name.c_str(), median(relays[i].cpuMsPerMiB) / theirs);
  }
  return true;
}

}  // namespace qiv::bench
