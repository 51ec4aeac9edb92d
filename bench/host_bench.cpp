// Figures for the libp2p host over TCP, with js-libp2p measured in the
// same run on the same machine, printed as one table (nothing asserted):
//   1. one-stream throughput on /sink/1.0.0, TCP+Noise and TCP+TLS;
//   2. dial to first stream echo (a fresh connection each time);
//   3. echo round trip on a warm stream (Noise);
//   4. resident memory of an idle qivpeer process and an idle js node
//      (tests/interop/peer.mjs listen), and its growth while they hold
//      inbound Noise connections from hosts in this process.
// Pairs read dialer→listener: "ours" is our host (in this process, each
// side on an event loop thread of its own), "js" is js-libp2p under node
// (peer.mjs listen as the listener, bench/js/host_bench_dialer.mjs as the
// dialer, both set up alike). Ratios divide by the js→js figure (js-libp2p
// idle node for memory): above 1 is more throughput, or more time/memory.
//
// bench/run-host-bench.sh builds an optimised tree and runs this; options
// are listed by --help.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/bench_protocols.h"
#include "host/child.h"
#include "host/figures.h"
#include "host/js_peers.h"
#include "host/loop_thread.h"
#include "host/process_memory.h"
#include "p2p/host/basic/host.h"

namespace qiv::bench {
namespace {

using namespace p2p;
using Ms = std::chrono::duration<double, std::milli>;

constexpr const char* kNoise = "/noise";
constexpr const char* kTls = "/tls/1.0.0";
// Each host operation ends by itself by then (its context's deadline).
constexpr auto kOpTimeout = std::chrono::minutes(5);
// 16 MiB. ourSink takes the smaller of this and sinkBytes, so the warm-up never moves more than a
// timed run.
constexpr uint64_t kWarmupSinkBytes = 16u << 20;
constexpr size_t kWarmupDials = 2;
constexpr size_t kWarmupRoundTrips = 20;
constexpr double kMiB = 1024.0 * 1024.0;

// Defaults, which parseArgs overwrites. It refuses 0 for the numeric options, so the counts stay
// at least 1; measureMemory divides by connections and relies on that.
struct Settings {
  uint64_t sinkBytes = 256u << 20;
  size_t sinkRepeat = 3;
  size_t dials = 20;
  size_t roundTrips = 200;
  size_t messageSize = 64;
  size_t connections = 100;
  Millis settle{3000};
  std::string qivpeer = QIV_QIVPEER_BINARY;
  std::string node = "node";
  // Sections to run, by name: throughput, dial, rtt, memory.
  std::set<std::string> sections{"throughput", "dial", "rtt", "memory"};
};

const char* kUsage =
    "usage: host_bench [--sink-bytes N] [--repeat N] [--dials N] [--round-trips N] [--size N]\n"
    "                  [--connections N] [--settle-ms N] [--qivpeer PATH] [--node PATH]\n"
    "                  [--only throughput,dial,rtt,memory]\n";

// False means print the usage, for --help as well as for a bad option. Options other than help
// take a value, so the loop steps over two arguments at a time.
bool parseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return false;
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    char* end = nullptr;
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    bool numeric = !v.empty() && *end == '\0';
    if (a == "--qivpeer") s.qivpeer = v;
    else if (a == "--only") {
      // The list replaces the default sections. For dial,rtt the passes take [0, 4) and [5, 8);
      // start then becomes 9, past the size of 8, and the loop ends.
      s.sections.clear();
      for (size_t start = 0; start <= v.size();) {
        size_t end = std::min(v.find(',', start), v.size());
        s.sections.insert(v.substr(start, end - start));
        start = end + 1;
      }
    }
    else if (a == "--node") s.node = v;
    else if (!numeric || n == 0) return false;
    else if (a == "--sink-bytes") s.sinkBytes = n;
    else if (a == "--repeat") s.sinkRepeat = n;
    else if (a == "--dials") s.dials = n;
    else if (a == "--round-trips") s.roundTrips = n;
    else if (a == "--size") s.messageSize = n;
    else if (a == "--connections") s.connections = n;
    else if (a == "--settle-ms") s.settle = Millis(n);
    else return false;
  }
  return true;
}

// Bits per second over 1e9: 256 MiB in 1000 ms is 268435456 * 8 / 1 / 1e9, about 2.15 Gbit/s.
double gbits(uint64_t bytes, double ms) { return double(bytes) * 8 / (ms / 1000) / 1e9; }

host::HostOptions hostOptions(std::vector<std::string> security, bool listen) {
  host::HostOptions o;
  // A new key per call makes each host a peer of its own, which lets measureMemory's crowd count
  // as separate peers at the target.
  o.identity = *crypto::PrivateKey::generateEd25519();
  if (listen) o.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  o.security = std::move(security);
  return o;
}

// The full form a js dialer takes on its command line. info.addrs must not be empty.
std::string targetOf(const PeerInfo& info) { return info.addrs.front().toString() + "/p2p/" + info.id.toBase58(); }

// Our listener (serving sink and echo) and our dialers, one per security
// protocol, on two loop threads.
struct OurHosts {
  // Members are destroyed in reverse order, so the loops outlast the host pointers declared after
  // them.
  LoopThread serverLoop, clientLoop;
  std::shared_ptr<host::Host> server, noiseClient, tlsClient;
  PeerInfo serverInfo;

  // Each host is created on the loop it will run on. call() blocks, so the lambdas can write error
  // and the members by reference, and the main thread reads them afterwards. On failure the
  // destructor copes with the hosts that were never made.
  static Result<std::unique_ptr<OurHosts>> start() {
    auto o = std::make_unique<OurHosts>();
    std::string error;
    o->serverLoop.call([&] {
      auto h = host::Host::create(o->serverLoop.executor(), hostOptions({kNoise, kTls}, true));
      if (!h) return void(error = h.error().message);
      o->server = *h;
      o->server->setStreamHandler(kSinkProtocol, sinkHandler());
      o->server->setStreamHandler(kEchoProtocol, echoHandler());
      o->serverInfo = {o->server->id(), o->server->listenAddrs()};
    });
    o->clientLoop.call([&] {
      auto n = host::Host::create(o->clientLoop.executor(), hostOptions({kNoise}, false));
      auto t = host::Host::create(o->clientLoop.executor(), hostOptions({kTls}, false));
      if (!n || !t) return void(error = (n ? t.error() : n.error()).message);
      o->noiseClient = *n, o->tlsClient = *t;
    });
    if (!error.empty()) return fail(error);
    return o;
  }

  host::Host& client(const std::string& security) { return security == kNoise ? *noiseClient : *tlsClient; }

  // Hosts are closed and let go on their own loops while those still run, clients before the
  // server. The null checks cover a start() that stopped halfway.
  ~OurHosts() {
    clientLoop.call([&] {
      if (noiseClient) noiseClient->close();
      if (tlsClient) tlsClient->close();
      noiseClient.reset(), tlsClient.reset();
    });
    serverLoop.call([&] {
      if (server) server->close();
      server.reset();
    });
  }
};

// The measurements dial by peer ID alone, so the addresses have to be in the peer store first. The
// permanent TTL keeps them from expiring during a long run.
void learn(LoopThread& loop, host::Host& h, const PeerInfo& peer) {
  loop.call([&] { (void)h.peerStore().addAddrs(peer.id, peer.addrs, peerstore::kPermanentAddrTTL); });
}

Row makeRow(std::string measurement, std::string pair, std::string unit, bool reference = false) {
  Row r;
  r.measurement = std::move(measurement);
  r.pair = std::move(pair);
  r.unit = std::move(unit);
  r.reference = reference;
  return r;
}

// Table takes a non-empty error as the sign of failure, so the message must not be empty.
Row failed(Row r, const Error& e) {
  r.error = e.message;
  return r;
}

// --- measurements by our dialer ---------------------------------------------

Row ourSink(OurHosts& ours, const std::string& security, const PeerInfo& target, const Settings& s, Row row) {
  auto& h = ours.client(security);
  learn(ours.clientLoop, h, target);
  // The lambda captures by reference, which holds because run() either returns after the body has
  // finished or aborts.
  auto r = ours.clientLoop.run<std::vector<double>>([&]() -> Task<Result<std::vector<double>>> {
    // One deadline of 5 minutes spans the warm-up and all repeats. It falls before run()'s
    // 10-minute bound, so a slow transfer becomes a failed row instead of an abort.
    auto ctx = Context::background().withTimeout(kOpTimeout);
    if (auto w = co_await sinkOnce(h, ctx, target.id, std::min(s.sinkBytes, kWarmupSinkBytes)); !w) co_return w.error();
    std::vector<double> out;
    for (size_t i = 0; i < s.sinkRepeat; ++i) {
      auto t = co_await sinkOnce(h, ctx, target.id, s.sinkBytes);
      if (!t) co_return t.error();
      out.push_back(gbits(s.sinkBytes, Ms(*t).count()));
    }
    co_return out;
  });
  if (!r) return failed(row, r.error());
  row.samples = *r;
  return row;
}

Row ourDialEcho(OurHosts& ours, const std::string& security, const PeerInfo& target, const Settings& s, Row row) {
  auto& h = ours.client(security);
  learn(ours.clientLoop, h, target);
  auto r = ours.clientLoop.run<std::vector<double>>([&]() -> Task<Result<std::vector<double>>> {
    // A connection left from an earlier measurement would spare the first dial its handshake.
    co_await disconnect(h, target.id);
    std::vector<double> out;
    for (size_t i = 0; i < kWarmupDials + s.dials; ++i) {
      auto ctx = Context::background().withTimeout(kOpTimeout);
      auto t = co_await dialEchoOnce(h, ctx, target.id);
      if (!t) co_return t.error().wrap("dial " + std::to_string(i + 1));
      // With the defaults i runs from 0 to 21, and rounds 2 to 21 give the 20 samples. Error
      // messages count the warm-up, so dial 3 is the first timed one.
      if (i >= kWarmupDials) out.push_back(Ms(*t).count());
    }
    co_return out;
  });
  if (!r) return failed(row, r.error());
  row.samples = *r;
  return row;
}

// Noise only. One call does the whole measurement, taking the warm-up count separately from the
// timed one, and each duration it returns becomes a sample.
Row ourRoundTrips(OurHosts& ours, const PeerInfo& target, const Settings& s, Row row) {
  auto& h = ours.client(kNoise);
  learn(ours.clientLoop, h, target);
  auto r = ours.clientLoop.run<std::vector<double>>([&]() -> Task<Result<std::vector<double>>> {
    auto ctx = Context::background().withTimeout(kOpTimeout);
    auto times = co_await echoRoundTrips(h, ctx, target.id, kWarmupRoundTrips, s.roundTrips, s.messageSize);
    if (!times) co_return times.error();
    std::vector<double> out;
    for (auto t : *times) out.push_back(Ms(t).count());
    co_return out;
  });
  if (!r) return failed(row, r.error());
  row.samples = *r;
  return row;
}

// --- measurements by the js dialer ------------------------------------------

std::string jsSecurity(const std::string& security) { return security == kNoise ? "noise" : "tls"; }

// Blocks the main thread until the child has reported. When the target is our own server, that
// still answers from its loop thread. convert turns each reported time into the row's unit.
Row jsDialer(const JsRuntime& js, const std::string& target, const std::string& security,
             const std::vector<std::string>& args, Row row, double (*convert)(const Settings&, double),
             const Settings& s) {
  auto ms = runJsDialer(js, target, jsSecurity(security), args);
  if (!ms) return failed(row, ms.error());
  for (double v : *ms) row.samples.push_back(convert(s, v));
  return row;
}

// Holds only if the dialer was told to send the same s.sinkBytes; run() builds sinkArgs from the
// same Settings.
double asGbits(const Settings& s, double ms) { return gbits(s.sinkBytes, ms); }
double asMs(const Settings&, double ms) { return ms; }

// --- memory -----------------------------------------------------------------

// A scratch folder, removed with what is in it.
struct Scratch {
  std::string path;
  Scratch() {
    char t[] = "/tmp/qiv-host-bench-XXXXXX";
    if (::mkdtemp(t)) path = t;
  }
  ~Scratch() {
    if (path.empty()) return;
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) ::unlink((path + "/" + e->d_name).c_str());
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  }
};

// Binding with port 0 (a is zeroed) makes the kernel pick a port, and getsockname reads it back.
// The socket is closed before returning, so that the child can bind the port itself.
std::optional<uint16_t> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  std::optional<uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// process is declared after scratch and so is destroyed first: the folder goes once the Child
// object is gone.
struct Qivpeer {
  Scratch scratch;
  std::unique_ptr<Child> process;
  PeerInfo info;
};

Result<std::unique_ptr<Qivpeer>> startQivpeer(const Settings& s) {
  auto q = std::make_unique<Qivpeer>();
  if (q->scratch.path.empty()) return fail("cannot create a scratch folder");
  auto port = freePort();
  if (!port) return fail("no free port");
  auto child = Child::spawn({s.qivpeer, "-port", std::to_string(*port), "-key", q->scratch.path + "/p2p.key"},
                            q->scratch.path);
  if (!child) return child.error();
  q->process = std::move(*child);
  // The slash after the loopback address is part of the match; stderr lines without this text are
  // passed over.
  const std::string marker = "P2P address /ip4/127.0.0.1/";
  auto line = q->process->waitLine(Output::Stderr, [&](const std::string& l) { return l.find(marker) != std::string::npos; },
                                   Millis(30'000));
  if (!line) return fail("qivpeer logged no loopback address: " + q->process->errorTail());
  // The prefix to skip is 12 characters, which leaves text starting at /ip4/. It is then cut at
  // the first blank, or kept whole if there is none.
  std::string text = line->substr(line->find(marker) + std::strlen("P2P address "));
  text = text.substr(0, text.find_first_of(" \t\r"));
  auto ma = Multiaddr::parse(text);
  if (!ma || !ma->peerId()) return fail("qivpeer logged " + *line);
  q->info = {*ma->peerId(), {ma->decapsulate(*Multiaddr::parse("/p2p/" + ma->peerId()->toBase58()))}};
  return q;
}

// Both in MiB; grown is scaled to 100 connections.
struct MemoryFigures {
  double idle = 0, grown = 0;
};

// Idle RSS of the process, then its growth while `count` hosts of ours
// (Noise only) each hold one connection to it.
Result<MemoryFigures> measureMemory(pid_t pid, const PeerInfo& target, const Settings& s) {
  // Lets start-up activity die down, so that it is not counted as growth.
  std::this_thread::sleep_for(s.settle);
  auto idle = residentBytes(pid);
  if (!idle) return fail("cannot read the RSS of process " + std::to_string(pid));

  // A loop of its own, declared before crowd so that it outlives the hosts.
  LoopThread loop;
  std::vector<std::shared_ptr<host::Host>> crowd;
  std::string error;
  loop.call([&] {
    for (size_t i = 0; i < s.connections && error.empty(); ++i) {
      auto h = host::Host::create(loop.executor(), hostOptions({kNoise}, false));
      if (!h) error = h.error().message;
      else crowd.push_back(*h);
    }
  });
  auto held = loop.run<size_t>([&]() -> Task<Result<size_t>> {
    // Reported from inside the coroutine, so a failed create takes the same path as a failed
    // connect, through the clean-up below.
    if (!error.empty()) co_return fail(error);
    // One at a time: the figure is what the connections hold, not a burst.
    for (auto& h : crowd) {
      auto ctx = Context::background().withTimeout(std::chrono::seconds(30));
      if (auto st = co_await h->connect(ctx, target); !st) co_return st.error().wrap("connect");
    }
    co_return crowd.size();
  });
  std::this_thread::sleep_for(s.settle);
  // Read before the hosts are closed; the count below then tells whether the connections lasted up
  // to this reading.
  auto after = residentBytes(pid);
  size_t stillHeld = 0;
  // Runs even when connecting failed: held is not looked at until the hosts are closed and
  // released on their loop.
  loop.call([&] {
    for (auto& h : crowd) stillHeld += h->connectedness(target.id) == host::Connectedness::Connected;
    for (auto& h : crowd) h->close();
    crowd.clear();
  });
  if (!held) return held.error();
  // A lost connection would distort the growth per connection, so one missing is enough to reject
  // the figure.
  if (stillHeld != s.connections)
    return fail(std::to_string(s.connections - stillHeld) + " of the connections were closed while measuring");
  if (!after) return fail("cannot read the RSS of process " + std::to_string(pid));
  // From 50 to 56 MiB with 200 connections is 6 * 100 / 200 = 3 MiB per 100. The result is
  // negative if the process shrank.
  return MemoryFigures{*idle / kMiB, (*after - *idle) / kMiB * 100.0 / double(s.connections)};
}

void memoryRows(Table& table, const JsRuntime& js, const Settings& s) {
  const std::string idleName = "idle RSS";
  const std::string growthName = "RSS growth per 100 inbound Noise conns";
  // One result fills two rows, and an error goes into both, so neither measurement is missing from
  // the table.
  auto add = [&](const std::string& pair, bool reference, const Result<MemoryFigures>& m) {
    Row idle = makeRow(idleName, pair, "MiB", reference);
    Row growth = makeRow(growthName, pair, "MiB", reference);
    if (!m) {
      table.add(failed(idle, m.error()));
      table.add(failed(growth, m.error()));
      return;
    }
    idle.samples = {m->idle};
    growth.samples = {m->grown};
    table.add(idle);
    table.add(growth);
  };
  {
    // The block ends the life of q before the js listener starts, so the two processes are
    // measured one after the other.
    auto q = startQivpeer(s);
    if (!q) add("qivpeer", false, q.error());
    else add("qivpeer", false, measureMemory((*q)->process->pid(), (*q)->info, s));
  }
  {
    auto l = JsListener::start(js, "noise");
    if (!l) add("js (peer.mjs listen)", true, l.error());
    else add("js (peer.mjs listen)", true, measureMemory(l->process->pid(), l->info, s));
  }
}

// --- the run ----------------------------------------------------------------

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

// Set-up failures return 1. A failed measurement becomes a failed row and the run goes on, still
// returning 0.
int run(const Settings& s) {
  auto js = JsRuntime::prepare(QIV_SOURCE_DIR, s.node);
  if (!js) {
    std::fprintf(stderr, "host_bench: %s\n", js.error().message.c_str());
    return 1;
  }
  auto ours = OurHosts::start();
  if (!ours) {
    std::fprintf(stderr, "host_bench: %s\n", ours.error().message.c_str());
    return 1;
  }
  std::map<std::string, JsListener> jsListeners;
  for (const char* security : {kNoise, kTls}) {
    auto l = JsListener::start(**js, jsSecurity(security));
    if (!l) {
      std::fprintf(stderr, "host_bench: js listener: %s\n", l.error().message.c_str());
      return 1;
    }
    jsListeners.emplace(security, std::move(*l));
  }
  // A reference into *ours, so it must not be used after the reset below.
  const PeerInfo& ourServer = (*ours)->serverInfo;
  const std::string ourTarget = targetOf(ourServer);

  std::printf("host_bench: %s, %u threads, node %s\n", cpuModel().c_str(), std::thread::hardware_concurrency(),
              (*js)->version().c_str());
  std::printf("throughput: %llu MiB per run, %zu runs after a warm-up; dial+echo: %zu dials; round trips: %zu of %zu B;"
              " memory: %zu connections, %lld ms settling\n",
              (unsigned long long)(s.sinkBytes >> 20), s.sinkRepeat, s.dials, s.roundTrips, s.messageSize,
              s.connections, (long long)s.settle.count());
  // stdout is buffered when it goes to a pipe or file; this shows the heading before the long
  // measurements.
  std::fflush(stdout);

  Table table;
  const std::vector<std::string> sinkArgs{"--sink", std::to_string(s.sinkBytes), "--repeat", std::to_string(s.sinkRepeat)};
  const std::vector<std::string> dialArgs{"--dial-echo", std::to_string(s.dials)};
  const std::vector<std::string> rttArgs{"--rtt", std::to_string(s.roundTrips), "--size", std::to_string(s.messageSize)};

  for (const char* security : {kNoise, kTls}) {
    if (!s.sections.count("throughput")) break;
    // security and kNoise are both const char*, and a plain == would compare pointers; std::string
    // makes it compare text.
    std::string name = std::string("throughput TCP+") + (security == std::string(kNoise) ? "Noise" : "TLS");
    const auto& jl = jsListeners.at(security);
    // The same four pairs come in each of these sections. js→js carries the reference flag, and
    // since print() looks it up, its coming last does no harm.
    table.add(ourSink(**ours, security, ourServer, s, makeRow(name, "ours→ours", "Gbit/s")));
    table.add(jsDialer(**js, ourTarget, security, sinkArgs, makeRow(name, "js→ours", "Gbit/s"), asGbits, s));
    table.add(ourSink(**ours, security, jl.info, s, makeRow(name, "ours→js", "Gbit/s")));
    table.add(jsDialer(**js, jl.target, security, sinkArgs, makeRow(name, "js→js", "Gbit/s", true), asGbits, s));
  }
  for (const char* security : {kNoise, kTls}) {
    if (!s.sections.count("dial")) break;
    std::string name = std::string("dial to first echo, ") + (security == std::string(kNoise) ? "Noise" : "TLS");
    const auto& jl = jsListeners.at(security);
    table.add(ourDialEcho(**ours, security, ourServer, s, makeRow(name, "ours→ours", "ms")));
    table.add(jsDialer(**js, ourTarget, security, dialArgs, makeRow(name, "js→ours", "ms"), asMs, s));
    table.add(ourDialEcho(**ours, security, jl.info, s, makeRow(name, "ours→js", "ms")));
    table.add(jsDialer(**js, jl.target, security, dialArgs, makeRow(name, "js→js", "ms", true), asMs, s));
  }
  if (s.sections.count("rtt")) {
    std::string name = "echo round trip, warm stream, Noise";
    const auto& jl = jsListeners.at(kNoise);
    table.add(ourRoundTrips(**ours, ourServer, s, makeRow(name, "ours→ours", "ms")));
    table.add(jsDialer(**js, ourTarget, kNoise, rttArgs, makeRow(name, "js→ours", "ms"), asMs, s));
    table.add(ourRoundTrips(**ours, jl.info, s, makeRow(name, "ours→js", "ms")));
    table.add(jsDialer(**js, jl.target, kNoise, rttArgs, makeRow(name, "js→js", "ms", true), asMs, s));
  }
  // Ends the js listeners and our hosts before the memory section, which starts processes of its
  // own. ours->reset() empties the unique_ptr inside the Result; js has to stay, as memoryRows
  // still uses it.
  jsListeners.clear();
  ours->reset();
  if (s.sections.count("memory")) memoryRows(table, **js, s);

  std::printf("\n");
  table.print();
  std::printf("ours/js: the figure divided by the js→js one (js idle node for memory) of this run;"
              " above 1 means more Gbit/s, or more ms / MiB.\n");
  return 0;
}

}  // namespace
}  // namespace qiv::bench

int main(int argc, char** argv) {
  qiv::bench::Settings s;
  // --help lands here too, and exits with 2.
  if (!qiv::bench::parseArgs(argc, argv, s)) {
    std::fputs(qiv::bench::kUsage, stderr);
    return 2;
  }
  return qiv::bench::run(s);
}
