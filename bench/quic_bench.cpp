// Figures for the QUIC transport of the host, each beside its references
// measured in the same run on the same machine (nothing asserted):
//   1. one-stream throughput on /sink/1.0.0: QUIC, TCP+TLS, a raw loopback
//      TCP copy (a plain socket pair in this program) and js-libp2p QUIC;
//   2. dial to first stream echo (a fresh connection each time), and the
//      QUIC handshake alone between two bare endpoints;
//   3. echo round trip on a warm stream.
// "ours" is our host (server and client each on an event loop thread of
// their own); "js" is js-libp2p under node (tests/interop/peer.mjs listen
// on QUIC, bench/js/host_bench_dialer.mjs dialling). The table's ratio
// column divides by the js→js QUIC row; the lines after it set QUIC
// against raw TCP and TCP+TLS.
//
//   quic_bench [--sink-bytes N] [--repeat N] [--dials N] [--round-trips N] [--size N] [--node PATH]
//              [--no-js]   (our rows only, e.g. under a profiler)
//              [--quic-sink-only]   (the ours→ours QUIC throughput row alone, for
//                                    bench/run-copy-count.sh and profilers)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/bench_protocols.h"
#include "host/figures.h"
#include "host/js_peers.h"
#include "host/loop_thread.h"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/host/basic/host.h"
#include "p2p/transport/quic/quic_transport.h"

namespace qiv::bench {
namespace {

using namespace p2p;
using Ms = std::chrono::duration<double, std::milli>;

// Passed to every host here as its only security option, so the TCP rows run TLS and nothing else
// can be negotiated for them.
constexpr const char* kTls = "/tls/1.0.0";
// Port 0 lets the system pick a free one, so the address to dial must be read back after binding.
constexpr const char* kQuicLoopback = "/ip4/127.0.0.1/udp/0/quic-v1";
constexpr auto kOpTimeout = std::chrono::minutes(5);
// 16 MiB, an upper bound: ourSink warms up with less when the measured transfer itself is smaller.
constexpr uint64_t kWarmupSinkBytes = 16u << 20;
constexpr size_t kWarmupDials = 2;
constexpr size_t kWarmupRoundTrips = 20;

// The defaults for every option. The same values go to our own measurements and, as arguments, to
// the js dialler, so both sides do equal work.
struct Settings {
  uint64_t sinkBytes = 256u << 20;
  size_t repeat = 3;
  size_t dials = 20;
  size_t roundTrips = 200;
  size_t messageSize = 64;
  std::string node = "node";
  bool withJs = true;  // --no-js: our rows only (for profiling)
  bool quicSinkOnly = false;
};

// Flags without a value are handled first and skip the rest of the loop body. What remains
// consumes the next argument as its value. False means the caller should print the usage.
bool parseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-js") {
      s.withJs = false;
      continue;
    }
    if (a == "--quic-sink-only") {
      s.quicSinkOnly = true;
      s.withJs = false;
      continue;
    }
    // Past the two plain flags, every option needs a value, so one standing last on the command
    // line is refused here, before argv is read beyond its end.
    if (a == "--help" || a == "-h" || i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--node") {
      s.node = v;
      continue;
    }
    char* end = nullptr;
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    // The whole value must be a number: "12x" leaves end at the x and is refused. Zero is refused
    // too, since a count of 0 would leave a row without samples.
    if (v.empty() || *end != '\0' || n == 0) return false;
    if (a == "--sink-bytes") s.sinkBytes = n;
    else if (a == "--repeat") s.repeat = n;
    else if (a == "--dials") s.dials = n;
    else if (a == "--round-trips") s.roundTrips = n;
    else if (a == "--size") s.messageSize = n;
    else return false;
  }
  return true;
}

// Decimal gigabits per second from a time in milliseconds: 268435456 bytes in 1000 ms are
// 2147483648 bits in one second, so 2.147.
double gbits(uint64_t bytes, double ms) { return double(bytes) * 8 / (ms / 1000) / 1e9; }

// The pair text is more than a label: checkTransport looks for "QUIC" in it to decide which
// transport the row must have used. Rewording a pair can therefore make a good measurement fail.
Row makeRow(std::string measurement, std::string pair, std::string unit, bool reference = false) {
  Row r;
  r.measurement = std::move(measurement);
  r.pair = std::move(pair);
  r.unit = std::move(unit);
  r.reference = reference;
  return r;
}

// Keeps the row's labels and adds the reason, so a failed measurement still takes its place in the
// table and the remaining ones go on.
Row failed(Row r, const std::string& why) {
  r.error = why;
  return r;
}

// --- raw loopback TCP: the ceiling any transport over it works under ----------

Result<double> rawTcpMs(uint64_t bytes) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0 at bind. getsockname writes the chosen port back into the same
  // struct, which connect then uses.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener >= 0) ::close(listener);
    return fail(std::string("raw TCP: ") + std::strerror(errno));
  }
  int out = ::socket(AF_INET, SOCK_STREAM, 0);
  // One thread can connect before it accepts because the kernel completes the handshake for a
  // listening socket and queues the connection in its backlog.
  if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(out), ::close(listener);
    return fail(std::string("raw TCP connect: ") + std::strerror(errno));
  }
  int in = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  // The clock starts once the connection stands and stops at the last byte received, before the
  // join. Connection setup is left out; starting the writer thread is included.
  auto start = std::chrono::steady_clock::now();
  // The writer needs a thread of its own: the socket buffers hold only part of a large copy, so a
  // send of everything would block with nobody reading.
  std::thread writer([&] {
    std::vector<char> buf(256 * 1024);
    for (uint64_t left = bytes; left > 0;) {
      // A send may take fewer bytes than offered, hence the running count. MSG_NOSIGNAL turns a
      // closed peer into an error return instead of a SIGPIPE that would end the program.
      auto n = ::send(out, buf.data(), std::min<uint64_t>(left, buf.size()), MSG_NOSIGNAL);
      if (n <= 0) break;
      left -= uint64_t(n);
    }
  });
  std::vector<char> buf(256 * 1024);
  uint64_t got = 0;
  // TCP keeps no message boundaries, so reads come in sizes unrelated to the sends and only the
  // total tells when the copy is complete.
  while (got < bytes) {
    auto n = ::recv(in, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += uint64_t(n);
  }
  auto ms = Ms(std::chrono::steady_clock::now() - start).count();
  writer.join();
  ::close(out), ::close(in);
  // Either loop can break off early; a short copy must not be reported as a time for the full
  // size.
  if (got != bytes) return fail("raw TCP: the copy stopped early");
  return ms;
}

// --- our hosts ----------------------------------------------------------------

// Two servers, one per transport: a server with both would let identify
// teach the TCP+TLS dialler its QUIC address, and that dialler's later
// connections would then run over QUIC under the TCP+TLS label.
struct OurHosts {
  // Hosts are created, used and closed on the loop they belong to: the servers on serverLoop, the
  // clients on clientLoop. The loops are declared first so that they are destroyed after the
  // hosts.
  LoopThread serverLoop, clientLoop;
  std::shared_ptr<host::Host> quicServer, tcpServer, quicClient, tlsClient;
  PeerInfo overQuic, overTcp;  // the server of each transport

  // Builds the servers, then the clients, each inside a call on its own loop. Failures travel out
  // through `error`, as the lambdas return nothing. A partly built object is cleaned up by the
  // destructor, which skips hosts that were never made.
  static Result<std::unique_ptr<OurHosts>> start() {
    auto o = std::make_unique<OurHosts>();
    std::string error;
    o->serverLoop.call([&] {
      auto serve = [&](const char* listen, std::shared_ptr<host::Host>& server, PeerInfo& info) {
        host::HostOptions opts;
        opts.identity = *crypto::PrivateKey::generateEd25519();
        opts.listenAddrs = {*Multiaddr::parse(listen)};
        opts.security = {kTls};
        auto h = host::Host::create(o->serverLoop.executor(), std::move(opts));
        if (!h) return void(error = h.error().message);
        server = *h;
        server->setStreamHandler(kSinkProtocol, sinkHandler());
        server->setStreamHandler(kEchoProtocol, echoHandler());
        // The addresses come from the running host and not from `listen`, whose port is 0 and
        // cannot be dialled.
        info = {server->id(), server->listenAddrs()};
      };
      serve(kQuicLoopback, o->quicServer, o->overQuic);
      // Skipped after a failure, so that the first server's error message is the one reported.
      if (error.empty()) serve("/ip4/127.0.0.1/tcp/0", o->tcpServer, o->overTcp);
    });
    // Two clients, one per transport, each with an identity of its own, so neither can reuse a
    // connection that the other opened.
    o->clientLoop.call([&] {
      auto make = [&] {
        host::HostOptions opts;
        opts.identity = *crypto::PrivateKey::generateEd25519();
        opts.security = {kTls};
        return host::Host::create(o->clientLoop.executor(), std::move(opts));
      };
      auto q = make(), t = make();
      // If q succeeded, the failure must be t's; otherwise q's is reported, even when both failed.
      if (!q || !t) return void(error = (q ? t.error() : q.error()).message);
      o->quicClient = *q, o->tlsClient = *t;
    });
    if (!error.empty()) return fail(error);
    return o;
  }

  // Clients go before servers, each pair on its own loop. This body runs before the members are
  // destroyed, so both loops can still take the calls.
  ~OurHosts() {
    clientLoop.call([&] {
      for (auto* h : {&quicClient, &tlsClient})
        if (*h) (*h)->close(), h->reset();
    });
    serverLoop.call([&] {
      for (auto* h : {&quicServer, &tcpServer})
        if (*h) (*h)->close(), h->reset();
    });
  }
};

// Fails a row whose connections to the peer ran over another transport
// than its label says.
Row checkTransport(LoopThread& loop, host::Host& h, const PeerId& peer, Row row) {
  // For "ours→ours TCP+TLS" this is false, so an open connection whose transport name contains
  // "quic" marks the row as wrong. For a QUIC pair it is the reverse.
  const bool wantQuic = row.pair.find("QUIC") != std::string::npos;
  std::string wrong;
  loop.call([&] {
    for (const auto& c : h.connections())
      if (c.remotePeer == peer && (c.transport.find("quic") != std::string::npos) != wantQuic) wrong = c.transport;
  });
  // An earlier error is kept, since it says more about the row than the transport mismatch would.
  if (!wrong.empty() && row.error.empty()) row.error = "ran over " + wrong + ", not what the row is named for";
  return row;
}

// The measuring helpers are given only a peer id, so the addresses have to be in the client's
// peerstore first. The permanent lifetime keeps them from expiring during a long run.
void learn(LoopThread& loop, host::Host& h, const PeerInfo& peer) {
  loop.call([&] { (void)h.peerStore().addAddrs(peer.id, peer.addrs, peerstore::kPermanentAddrTTL); });
}

Row ourSink(LoopThread& loop, host::Host& h, const PeerInfo& target, const Settings& s, Row row) {
  learn(loop, h, target);
  auto r = loop.run<std::vector<double>>([&]() -> Task<Result<std::vector<double>>> {
    // A single deadline covers the warm-up and all repeats together, so large sizes or many
    // repeats share these five minutes.
    auto ctx = Context::background().withTimeout(kOpTimeout);
    if (auto w = co_await sinkOnce(h, ctx, target.id, std::min(s.sinkBytes, kWarmupSinkBytes)); !w) co_return w.error();
    std::vector<double> out;
    for (size_t i = 0; i < s.repeat; ++i) {
      auto t = co_await sinkOnce(h, ctx, target.id, s.sinkBytes);
      if (!t) co_return t.error();
      out.push_back(gbits(s.sinkBytes, Ms(*t).count()));
    }
    co_return out;
  });
  if (!r) return failed(row, r.error().message);
  row.samples = *r;
  // Checked after the transfers, while the connection they used can still be found in the host's
  // list.
  return checkTransport(loop, h, target.id, row);
}

// Each sample is one dial with its first echo, in milliseconds. The first kWarmupDials are
// performed but not recorded.
Row ourDialEcho(LoopThread& loop, host::Host& h, const PeerInfo& target, const Settings& s, Row row) {
  learn(loop, h, target);
  auto r = loop.run<std::vector<double>>([&]() -> Task<Result<std::vector<double>>> {
    // The throughput row ran earlier on this same host and may have left a connection open.
    // Without this the first dial could find it and measure no handshake.
    co_await disconnect(h, target.id);
    std::vector<double> out;
    // With the defaults this makes 22 dials and keeps 20.
    for (size_t i = 0; i < kWarmupDials + s.dials; ++i) {
      // Unlike the throughput row, every dial gets a fresh deadline.
      auto ctx = Context::background().withTimeout(kOpTimeout);
      auto t = co_await dialEchoOnce(h, ctx, target.id);
      // The number counts warm-up dials as well: "dial 3" is the first one that would have been
      // recorded.
      if (!t) co_return t.error().wrap("dial " + std::to_string(i + 1));
      if (i >= kWarmupDials) out.push_back(Ms(*t).count());
    }
    co_return out;
  });
  if (!r) return failed(row, r.error().message);
  row.samples = *r;
  return row;
}

// The warm-up count is handed to echoRoundTrips along with the measured one. Each time it returns
// becomes one sample in milliseconds.
Row ourRoundTrips(LoopThread& loop, host::Host& h, const PeerInfo& target, const Settings& s, Row row) {
  learn(loop, h, target);
  auto r = loop.run<std::vector<double>>([&]() -> Task<Result<std::vector<double>>> {
    auto ctx = Context::background().withTimeout(kOpTimeout);
    auto times = co_await echoRoundTrips(h, ctx, target.id, kWarmupRoundTrips, s.roundTrips, s.messageSize);
    if (!times) co_return times.error();
    std::vector<double> out;
    for (auto t : *times) out.push_back(Ms(t).count());
    co_return out;
  });
  if (!r) return failed(row, r.error().message);
  row.samples = *r;
  return checkTransport(loop, h, target.id, row);
}

// The transport alone: a QUIC handshake between two endpoints of ours on
// one loop, until both sides hold an authenticated connection.
Row transportHandshakes(LoopThread& loop, const Settings& s, Row row) {
  // The two endpoints are bound once and kept for the whole series; only the connection is new
  // each time. Binding is therefore not part of any sample.
  auto r = loop.run<std::vector<double>>([&]() -> Task<Result<std::vector<double>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await boost::asio::this_coro::executor;
    auto listenerKey = *crypto::PrivateKey::generateEd25519();
    // Both endpoints come from the same helper; only the listener takes inbound connections.
    auto bindOne = [&](crypto::PrivateKey key, bool listen) {
      quic::EndpointOptions o;
      o.identity = std::move(key);
      o.acceptInbound = listen;
      return quic::Endpoint::bind(ex, *Multiaddr::parse(kQuicLoopback), std::move(o));
    };
    auto listener = bindOne(listenerKey, true);
    auto dialer = bindOne(*crypto::PrivateKey::generateEd25519(), false);
    if (!listener || !dialer) co_return fail("cannot bind QUIC endpoints");
    std::vector<double> out;
    Result<std::vector<double>> result = fail("not run");
    for (size_t i = 0; i < kWarmupDials + s.dials; ++i) {
      // Started before the dial and read once both sides have their connection, so a sample covers
      // the slower of the two.
      auto started = Clock::now();
      auto ctx = Context::background().withTimeout(std::chrono::seconds(10));
      // Both operations are awaited together because they share one loop and the row wants both
      // ends finished. Awaiting them in turn would time a sequence, not one handshake.
      auto [c, a] = co_await ((*dialer)->dial(ctx, (*listener)->addr(), listenerKey.peerId()) && (*listener)->accept());
      if (!c || !a) {
        // Replaces whatever result the earlier rounds had stored, so a failure in any round fails
        // the row. Breaking out instead of returning lets the endpoints be closed below.
        result = fail("handshake " + std::to_string(i + 1) + ": " + (!c ? c.error() : a.error()).message);
        break;
      }
      // The sample is taken before the two closes, which keeps teardown out of the figure.
      if (i >= kWarmupDials) out.push_back(Ms(Clock::now() - started).count());
      (*c)->close();
      (*a)->close();
      // Updated every round, so after the last one it holds all recorded samples. During warm-up
      // it is an empty list.
      result = out;
    }
    (*dialer)->close();
    (*listener)->close();
    co_return result;
  });
  if (!r) return failed(row, r.error().message);
  row.samples = *r;
  return row;
}

// Runs the js dialler against `target` and converts each time it reports into the row's unit. The
// function pointer lets throughput and latency rows share this code.
Row jsDialer(const JsRuntime& js, const std::string& target, const std::vector<std::string>& args, Row row,
             double (*convert)(const Settings&, double), const Settings& s) {
  // An empty target means that no js listener was started. The row is then marked as not run and
  // stays in the table.
  if (!s.withJs || target.empty()) return failed(row, "not run (--no-js)");
  auto ms = runJsDialer(js, target, "tls", args);
  if (!ms) return failed(row, ms.error().message);
  for (double v : *ms) row.samples.push_back(convert(s, v));
  return row;
}

// Holds only because sinkArgs tells the js dialler to send this same s.sinkBytes.
double asGbits(const Settings& s, double ms) { return gbits(s.sinkBytes, ms); }
double asMs(const Settings&, double ms) { return ms; }

// The js dialler has no peerstore of ours to consult, so it gets address and peer id joined in one
// string.
std::string targetOf(const PeerInfo& info) { return info.addrs.front().toString() + "/p2p/" + info.id.toBase58(); }

// "a / b = r (goal ...)" for two rows' medians, or why it cannot be said.
void printRatio(const char* what, const Row& a, const Row& b, const char* goal) {
  // An error is tested as well as emptiness, because a raw TCP row that failed midway still
  // carries its earlier samples.
  if (!a.error.empty() || !b.error.empty() || a.samples.empty() || b.samples.empty()) {
    std::printf("  %-44s n/a (a measurement failed)\n", what);
    return;
  }
  // Medians keep one slow sample from shifting the ratio. The goal is only printed beside it,
  // never compared: medians of 6 and 20 print 0.30 whatever the goal says.
  double x = median(a.samples), y = median(b.samples);
  std::printf("  %-44s %8.3f / %8.3f = %6.2f   %s\n", what, x, y, x / y, goal);
}

// The QUIC sink alone: no js, no other transport sending in the process,
// so whatever the process copies is the QUIC data path's.
int runQuicSinkOnly(const Settings& s) {
  auto ours = OurHosts::start();
  if (!ours) {
    std::fprintf(stderr, "quic_bench: %s\n", ours.error().message.c_str());
    return 1;
  }
  auto& o = **ours;
  Row quicTput = ourSink(o.clientLoop, *o.quicClient, o.overQuic, s,
                         makeRow("one-stream throughput", "ours→ours QUIC", "Gbit/s"));
  // Destroys the hosts through the pointer inside the Result, so `o` must not be used from here
  // on. The row holds its own copy of the samples.
  ours->reset();
  Table table;
  table.add(quicTput);
  table.print();
  // The exit status tells a calling script whether the measurement succeeded.
  return quicTput.error.empty() ? 0 : 1;
}

int run(const Settings& s) {
  if (s.quicSinkOnly) return runQuicSinkOnly(s);
  // Prepared with --no-js too, since the header line prints its version and jsDialer takes a
  // reference to it.
  auto js = JsRuntime::prepare(QIV_SOURCE_DIR, s.node);
  if (!js) {
    std::fprintf(stderr, "quic_bench: %s\n", js.error().message.c_str());
    return 1;
  }
  auto ours = OurHosts::start();
  if (!ours) {
    std::fprintf(stderr, "quic_bench: %s\n", ours.error().message.c_str());
    return 1;
  }
  // Without js the Result simply holds a failure, which gives both branches one type. The check
  // below treats it as an error only when js was asked for.
  auto jsListener = s.withJs ? JsListener::start(**js, "tls", kQuicLoopback) : Result<JsListener>(fail("--no-js"));
  if (!jsListener && s.withJs) {
    std::fprintf(stderr, "quic_bench: js QUIC listener: %s\n", jsListener.error().message.c_str());
    return 1;
  }
  auto& o = **ours;
  // Left empty without a listener, which jsDialer recognises.
  const std::string jsTarget = jsListener ? jsListener->target : "";
  const std::string ourQuicTarget = targetOf(o.overQuic);
  std::printf("quic_bench: %u threads, node %s; throughput %llu MiB x %zu, %zu dials, %zu round trips of %zu B\n",
              std::thread::hardware_concurrency(), (*js)->version().c_str(),
              (unsigned long long)(s.sinkBytes >> 20), s.repeat, s.dials, s.roundTrips, s.messageSize);
  // Output to a pipe or file is buffered, so without this the header would appear only after the
  // long measurements.
  std::fflush(stdout);

  Table table;
  // These lists repeat the counts and sizes that our own rows use; a change on one side only would
  // make the rows incomparable.
  const std::vector<std::string> sinkArgs{"--sink", std::to_string(s.sinkBytes), "--repeat", std::to_string(s.repeat)};
  const std::vector<std::string> dialArgs{"--dial-echo", std::to_string(s.dials)};
  const std::vector<std::string> rttArgs{"--rtt", std::to_string(s.roundTrips), "--size", std::to_string(s.messageSize)};

  const std::string tput = "one-stream throughput";
  // Each measurement returns before the next begins, so transports never compete for the processor
  // or the loopback device.
  Row quicTput = ourSink(o.clientLoop, *o.quicClient, o.overQuic, s, makeRow(tput, "ours→ours QUIC", "Gbit/s"));
  Row tlsTput = ourSink(o.clientLoop, *o.tlsClient, o.overTcp, s, makeRow(tput, "ours→ours TCP+TLS", "Gbit/s"));
  Row rawTput = makeRow(tput, "raw loopback TCP copy", "Gbit/s");
  // Every repeat opens a new socket pair. The first failure ends the loop and marks the row.
  for (size_t i = 0; i < s.repeat; ++i) {
    auto ms = rawTcpMs(s.sinkBytes);
    if (!ms) {
      rawTput = failed(rawTput, ms.error().message);
      break;
    }
    rawTput.samples.push_back(gbits(s.sinkBytes, *ms));
  }
  Row jsToOurs = jsDialer(**js, ourQuicTarget, sinkArgs, makeRow(tput, "js→ours QUIC", "Gbit/s"), asGbits, s);
  // The last argument marks this row as the reference of its measurement; the dial and round trip
  // groups below mark theirs in the same way.
  Row jsTput = jsDialer(**js, jsTarget, sinkArgs, makeRow(tput, "js→js QUIC", "Gbit/s", true), asGbits, s);
  for (auto* r : {&quicTput, &tlsTput, &rawTput, &jsToOurs, &jsTput}) table.add(*r);

  const std::string dial = "dial to first echo";
  Row quicDial = ourDialEcho(o.clientLoop, *o.quicClient, o.overQuic, s, makeRow(dial, "ours→ours QUIC", "ms"));
  Row tlsDial = ourDialEcho(o.clientLoop, *o.tlsClient, o.overTcp, s, makeRow(dial, "ours→ours TCP+TLS", "ms"));
  Row jsDial = jsDialer(**js, jsTarget, dialArgs, makeRow(dial, "js→js QUIC", "ms", true), asMs, s);
  // Runs on the client loop but on endpoints of its own, so comparing it with the QUIC dial row
  // shows what the host and the echo add.
  Row handshake = transportHandshakes(o.clientLoop, s, makeRow(dial, "QUIC handshake alone (endpoints)", "ms"));
  for (auto* r : {&quicDial, &tlsDial, &jsDial, &handshake}) table.add(*r);

  const std::string rtt = "echo round trip, warm stream";
  Row quicRtt = ourRoundTrips(o.clientLoop, *o.quicClient, o.overQuic, s, makeRow(rtt, "ours→ours QUIC", "ms"));
  Row tlsRtt = ourRoundTrips(o.clientLoop, *o.tlsClient, o.overTcp, s, makeRow(rtt, "ours→ours TCP+TLS", "ms"));
  Row jsRtt = jsDialer(**js, jsTarget, rttArgs, makeRow(rtt, "js→js QUIC", "ms", true), asMs, s);
  for (auto* r : {&quicRtt, &tlsRtt, &jsRtt}) table.add(*r);

  // The hosts are shut down before anything is printed. `o` dangles from here on, and only the
  // rows are used.
  ours->reset();
  std::printf("\n");
  table.print();
  std::printf("\nratios of medians (this run):\n");
  printRatio("QUIC throughput / raw loopback TCP", quicTput, rawTput, "goal >= 0.3");
  printRatio("QUIC throughput / js→js QUIC", quicTput, jsTput, "goal >= 10");
  printRatio("QUIC throughput / TCP+TLS", quicTput, tlsTput, "");
  // In the time rows smaller is better, so a ratio below 1 means QUIC was faster, the reverse of
  // the throughput lines. The goal here concerns the first number, not the ratio.
  printRatio("QUIC dial to first echo (ms) / TCP+TLS", quicDial, tlsDial, "goal: QUIC < 2 ms");
  printRatio("QUIC dial to first echo (ms) / js→js QUIC", quicDial, jsDial, "");
  printRatio("QUIC warm round trip (ms) / TCP+TLS", quicRtt, tlsRtt, "");
  printRatio("QUIC warm round trip (ms) / js→js QUIC", quicRtt, jsRtt, "");
  return 0;
}

}  // namespace
}  // namespace qiv::bench

int main(int argc, char** argv) {
  qiv::bench::Settings s;
  if (!qiv::bench::parseArgs(argc, argv, s)) {
    std::fputs("usage: quic_bench [--sink-bytes N] [--repeat N] [--dials N] [--round-trips N] [--size N] [--node PATH]"
               " [--no-js] [--quic-sink-only]\n",
               stderr);
    // 2 stands for a bad command line, 1 for a setup that failed.
    return 2;
  }
  return qiv::bench::run(s);
}
