// What a relayed connection may carry: the relay's byte and time limits,
// a target that never reads, and a large transfer where no low limit
// stands in the way.
#include <cstdio>

#include "relay_lab.h"

using namespace relaylab;
using namespace p2p::circuitv2;

namespace {

// Reads and counts until the end, then answers the count as text.
Task<void> countingSink(std::shared_ptr<Stream> s) {
  Bytes buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) co_return s->reset();
    if (*n == 0) break;
    total += *n;
  }
  (void)co_await writeAll(*s, asBytes(std::to_string(total)));
  (void)co_await s->close();
}

// Takes the stream and never reads from it.
Task<void> neverReads(std::shared_ptr<Stream> s) {
  co_await sleepFor(60s);
  s->reset();
}

// Sends `bytes` to the sink and returns its count.
Task<Result<std::string>> sendToSink(host::Host& from, const PeerId& to, size_t bytes) {
  auto s = co_await from.newStream(marked(), to, host::only("/test/sink"));
  if (!s) co_return s.error();
  Bytes chunk(16 * 1024, 0x5a);
  for (size_t sent = 0; sent < bytes;) {
    size_t n = std::min(chunk.size(), bytes - sent);
    if (auto st = co_await writeAll(**s, BytesView(chunk).first(n)); !st) co_return st.error();
    sent += n;
  }
  co_return co_await roundTrip(**s, "");
}

struct Lab {
  std::shared_ptr<host::Host> relay, a, b;
  void close() {
    for (auto* h : {&relay, &a, &b})
      if (*h) (*h)->close();
  }
};

Lab makeLab(boost::asio::io_context& io, RelayLimits limits) {
  Lab lab{makeRelay(io, limits), makeClient(io, false), makeClient(io, false)};
  if (lab.b) lab.b->setStreamHandler("/test/sink", countingSink);
  return lab;
}

}  // namespace

// Under the byte limit a transfer passes; past it the relay resets the
// circuit (the count includes the handshake and framing, so the limit is
// set well apart from both transfers).
TEST(RelayLimits, DataBeyondTheLimitEndsTheCircuit) {
  boost::asio::io_context io;
  RelayLimits limits;
  limits.circuitData = 64 * 1024;
  auto lab = makeLab(io, limits);
  ASSERT_TRUE(lab.relay && lab.a && lab.b);
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await reserveAt(*lab.b, *lab.relay));
    EXPECT_TRUE(co_await connectVia(*lab.a, *lab.relay, *lab.b));
    auto small = co_await sendToSink(*lab.a, lab.b->id(), 16 * 1024);
    EXPECT_TRUE(small && *small == "16384") << (small ? *small : small.error().message);
    auto big = co_await sendToSink(*lab.a, lab.b->id(), 256 * 1024);
    EXPECT_FALSE(big);
    EXPECT_TRUE(co_await eventually([&] { return lab.a->connectedness(lab.b->id()) == host::Connectedness::NotConnected; }));
    EXPECT_TRUE(co_await eventually([&] { return serviceOf(*lab.relay)->circuits(lab.b->id()) == 0; }));
  });
  lab.close();
}

TEST(RelayLimits, TheTimeLimitEndsTheCircuit) {
  boost::asio::io_context io;
  RelayLimits limits;
  limits.circuitDuration = 1s;
  auto lab = makeLab(io, limits);
  ASSERT_TRUE(lab.relay && lab.a && lab.b);
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await reserveAt(*lab.b, *lab.relay));
    EXPECT_TRUE(co_await connectVia(*lab.a, *lab.relay, *lab.b));
    auto conns = lab.a->connectionsTo(lab.b->id());
    EXPECT_TRUE(conns.size() == 1 && conns[0]->info().limits->duration == std::optional<Clock::duration>(1s));
    EXPECT_TRUE(co_await eventually([&] { return lab.a->connectedness(lab.b->id()) == host::Connectedness::NotConnected; }));
    EXPECT_TRUE(co_await eventually([&] { return lab.b->connectedness(lab.a->id()) == host::Connectedness::NotConnected; }));
  });
  lab.close();
}

// A target that never reads: the sender stalls at its flow-control
// window and the relay's buffered bytes stop growing.
TEST(RelayLimits, ATargetThatNeverReadsDoesNotGrowTheRelay) {
  boost::asio::io_context io;
  RelayLimits limits;
  limits.circuitData = 1ull << 30;
  auto lab = makeLab(io, limits);
  ASSERT_TRUE(lab.relay && lab.a && lab.b);
  lab.b->setStreamHandler("/test/stuck", neverReads);
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await reserveAt(*lab.b, *lab.relay));
    auto s = co_await lab.a->newStream(marked(), lab.b->id(), host::only("/test/stuck"));
    if (!s) (void)co_await connectVia(*lab.a, *lab.relay, *lab.b);
    if (!s) s = co_await lab.a->newStream(marked(), lab.b->id(), host::only("/test/stuck"));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) co_return;
    uint64_t written = 0;
    bool ended = false;
    boost::asio::co_spawn(io, [&, s = *s]() -> Task<void> {
      Bytes chunk(16 * 1024, 1);
      while (written < 64ull * 1024 * 1024) {
        if (!co_await writeAll(*s, chunk)) break;
        written += chunk.size();
      }
      ended = true;
    }, boost::asio::detached);
    auto buffered = [&] { return lab.relay->streamTransportOptions().resources->usage().bufferedBytes; };
    co_await sleepFor(1s);
    auto first = buffered();
    auto writtenFirst = written;
    co_await sleepFor(1s);
    // Each hop holds at most one Yamux window: the sender's bytes stop.
    EXPECT_FALSE(ended);
    EXPECT_EQ(written, writtenFirst);
    EXPECT_LE(buffered(), first + 64 * 1024);
    // What is in flight fits the two hops' windows (into the relay, into b).
    EXPECT_LE(written, 2 * 256 * 1024 + 2 * 64 * 1024);
    std::printf("never-reading target: sender stalled after %llu bytes, relay buffers %zu bytes\n",
                (unsigned long long)written, buffered());
    (*s)->reset();
  });
  lab.close();
}

// 1 MiB over one relayed connection when the relay allows it: the data
// path carries it whole (the figure is printed, not judged).
TEST(RelayLimits, OneMebibyteWhereTheRelayAllowsIt) {
  boost::asio::io_context io;
  RelayLimits limits;
  limits.circuitData = 64ull * 1024 * 1024;
  auto lab = makeLab(io, limits);
  ASSERT_TRUE(lab.relay && lab.a && lab.b);
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await reserveAt(*lab.b, *lab.relay));
    EXPECT_TRUE(co_await connectVia(*lab.a, *lab.relay, *lab.b));
    auto start = Clock::now();
    auto got = co_await sendToSink(*lab.a, lab.b->id(), 1024 * 1024);
    auto took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(got && *got == "1048576") << (got ? *got : got.error().message);
    std::printf("1 MiB through the relay in %.1f ms (%.1f MiB/s, sanitizer build)\n", took * 1000, 1 / took);
  });
  lab.close();
}
