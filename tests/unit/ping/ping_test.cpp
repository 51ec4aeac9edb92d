/*
 * Drives a Pinger and an Echoer against each other in memory, with no stream and no waiting: what
 * send returns goes into the echoer, its answer goes back into the pinger, and the time points
 * passed in decide the measured round trip. Both ends keep partial input between calls, so
 * payloads are also fed in pieces.
 */
#include "p2p/protocols/ping/ping.h"

#include <gtest/gtest.h>

using namespace p2p;
using namespace p2p::ping;
using namespace std::chrono_literals;

namespace {

const Clock::time_point kT0 = Clock::time_point{} + 1h;

Payload countingPayload(uint8_t start) {
  Payload p;
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(start + i);
  return p;
}

}  // namespace

TEST(Ping, MeasuresTheRoundTripThroughAnEchoer) {
  Pinger pinger;
  Echoer echoer;
  for (uint8_t round = 0; round < 3; ++round) {  // several rounds on one stream
    Payload p = countingPayload(round);
    BytesView sent = pinger.send(p, kT0);
    Bytes wire(sent.begin(), sent.end());
    ASSERT_EQ(wire.size(), kPayloadSize);
    // The echoer sees the payload in two pieces and answers once it is whole.
    EXPECT_TRUE(echoer.receive(BytesView(wire).first(10)).empty());
    EXPECT_TRUE(echoer.partial());
    Bytes back = echoer.receive(BytesView(wire).subspan(10));
    EXPECT_FALSE(echoer.partial());
    ASSERT_EQ(back, wire);
    // So does the pinger.
    auto none = pinger.receive(BytesView(back).first(31), kT0 + 2ms);
    // The outer result says whether the bytes were acceptable, the inner one whether the echo is
    // complete.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto rtt = pinger.receive(BytesView(back).subspan(31), kT0 + 3ms);
    ASSERT_TRUE(rtt) << rtt.error().message;
    ASSERT_TRUE(*rtt);
    // Counted from send at kT0 to the last byte, not to the first piece at 2 ms.
    EXPECT_EQ(**rtt, 3ms);
    EXPECT_FALSE(pinger.awaiting());
  }
}

TEST(Ping, EchoerAnswersEveryWholePayloadInABurst) {
  Echoer echoer;
  // Two whole payloads are echoed; the five bytes left over wait as a partial one.
  Bytes in(kPayloadSize * 2 + 5, 0x11);
  EXPECT_EQ(echoer.receive(in).size(), kPayloadSize * 2);
  EXPECT_TRUE(echoer.partial());
}

TEST(Ping, RefusesRepliesThatAreNotTheEcho) {
  Payload p = countingPayload(0);
  Bytes wrong(p.begin(), p.end());
  // Flips one bit in the last byte, so a comparison that stops early would miss it.
  wrong[31] ^= 1;
  Bytes tooLong(p.begin(), p.end());
  tooLong.push_back(0);

  struct Case {
    const char* name;
    Bytes reply;
  };
  const Case cases[] = {{"one byte changed", wrong}, {"longer than the payload", tooLong}};
  for (const auto& c : cases) {
    Pinger pinger;
    (void)pinger.send(p, kT0);
    auto r = pinger.receive(c.reply, kT0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().id, kErrMismatch) << c.name;
  }
  Pinger idle;
  auto unasked = idle.receive(Bytes{1}, kT0);
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().id, kErrMismatch);
}

TEST(Ping, RandomPayloadsDiffer) {
  auto a = randomPayload(), b = randomPayload();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}
