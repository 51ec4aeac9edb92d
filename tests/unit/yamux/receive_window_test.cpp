/*
 * Exercises the flow-control bookkeeping of one receiving stream by itself, with time points
 * passed in by hand. Received bytes use up credit; consumed bytes add up until they reach half the
 * window, and onConsumed then returns the amount to grant the peer, enlarged when the window
 * grows. Data has to be received before it can be consumed, because consuming more than arrived is
 * refused.
 */
#include "p2p/mux/yamux/receive_window.h"

#include <gtest/gtest.h>

#include "p2p/mux/yamux/frame.h"

namespace p2p::yamux {
namespace {

using namespace std::chrono_literals;
using TimePoint = ReceiveWindow::TimePoint;
const TimePoint t0 = TimePoint() + 1h;

TEST(YamuxReceiveWindow, GivesCreditBackAtHalfTheWindow) {
  ReceiveWindow w(kInitialWindow, t0);
  EXPECT_TRUE(w.onReceived(kInitialWindow));
  EXPECT_EQ(w.credit(), 0u);
  EXPECT_FALSE(w.onReceived(1)) << "a byte past the window";

  // No round trip and a zero allowance rule out growth, so the returned amounts are purely
  // consumed bytes.
  auto small = w.onConsumed(kInitialWindow / 2 - 1, t0, std::nullopt, 0);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, 0u) << "below half the window: no update yet";
  auto half = w.onConsumed(1, t0, std::nullopt, 0);
  ASSERT_TRUE(half);
  EXPECT_EQ(*half, kInitialWindow / 2) << "everything consumed so far goes back at once";
  EXPECT_EQ(w.credit(), kInitialWindow / 2);
  // The byte refused above was not counted, or this would be one higher.
  EXPECT_EQ(w.unconsumed(), kInitialWindow / 2);

  auto tooMuch = w.onConsumed(kInitialWindow / 2 + 1, t0, std::nullopt, 0);
  EXPECT_FALSE(tooMuch) << "more consumed than received";
  EXPECT_EQ(w.unconsumed(), kInitialWindow / 2) << "a refused call changes nothing";
}

TEST(YamuxReceiveWindow, DoublesWhenUpdatesComeWithinTwoRoundTrips) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> rtt;
    std::chrono::milliseconds sinceLastUpdate;
    uint32_t allowance;
    uint32_t windowAfter;
  };
  const uint32_t w0 = kInitialWindow;
  // With a 10 ms round trip the limit is 20 ms, exclusive: 19 ms doubles the window, 20 ms leaves
  // it alone.
  const Case cases[] = {
      {"no round trip known", std::nullopt, 1ms, 1u << 30, w0},
      {"well within two round trips", 10ms, 5ms, 1u << 30, 2 * w0},
      {"just under two round trips", 10ms, 19ms, 1u << 30, 2 * w0},
      {"two round trips: the sender was not held up", 10ms, 20ms, 1u << 30, w0},
      {"growth capped by the allowance", 10ms, 1ms, 1000, w0 + 1000},
      {"no allowance left", 10ms, 1ms, 0, w0},
  };
  for (const auto& c : cases) {
    ReceiveWindow w(w0, t0);
    ASSERT_TRUE(w.onReceived(w0 / 2));
    auto delta = w.onConsumed(w0 / 2, t0 + c.sinceLastUpdate, c.rtt, c.allowance);
    ASSERT_TRUE(delta) << c.name;
    // With an allowance of 1000, half the window was still credited, so a delta of w0 / 2 + 1000
    // brings credit to w0 + 1000.
    EXPECT_EQ(w.window(), c.windowAfter) << c.name;
    // The peer's credit covers the grown window exactly.
    EXPECT_EQ(*delta, w0 / 2 + (c.windowAfter - w0)) << c.name;
    EXPECT_EQ(w.credit(), c.windowAfter) << c.name;
  }
}

TEST(YamuxReceiveWindow, MeasuresTheIntervalFromTheLastUpdate) {
  ReceiveWindow w(kInitialWindow, t0);
  const auto rtt = std::optional<ReceiveWindow::Duration>(10ms);
  // First update long after the stream started: no growth, but it starts
  // the next interval.
  ASSERT_TRUE(w.onReceived(kInitialWindow / 2));
  ASSERT_TRUE(w.onConsumed(kInitialWindow / 2, t0 + 1s, rtt, 1u << 30));
  EXPECT_EQ(w.window(), kInitialWindow);
  ASSERT_TRUE(w.onReceived(kInitialWindow / 2));
  // Only 5 ms after the previous update, but 1005 ms after t0: measuring from the start of the
  // stream would leave the window unchanged.
  ASSERT_TRUE(w.onConsumed(kInitialWindow / 2, t0 + 1s + 5ms, rtt, 1u << 30));
  EXPECT_EQ(w.window(), 2 * kInitialWindow);
}

}  // namespace
}  // namespace p2p::yamux
