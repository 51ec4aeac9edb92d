// Pings, keepalive and window growth, all on the test's clock.
#include "session_harness.h"

namespace p2p::yamux::testing {
namespace {

TEST(YamuxPing, AnswersPingsAndMeasuresItsOwn) {
  Config client = quietConfig();
  client.pingOnStart = true;
  Link link(client);
  link.flush(link.client, link.server);  // the ping goes out at start
  link.now += std::chrono::milliseconds(42);
  link.flush(link.server, link.client);  // and its answer comes back later
  ASSERT_EQ(link.client.rtts.size(), 1u);
  EXPECT_EQ(link.client.rtts[0], std::chrono::milliseconds(42));
  EXPECT_EQ(link.client.session.rtt(), std::chrono::milliseconds(42));

  EXPECT_TRUE(link.server.session.receive(frameBytes({FrameType::Ping, flag::Syn, 0, 0xabcdef}), link.now).empty());
  auto frames = parseFrames(link.server.session.pollOutput());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (FrameHeader{FrameType::Ping, flag::Ack, 0, 0xabcdef}));

  ASSERT_TRUE(link.client.session.ping(link.now));
  EXPECT_FALSE(link.client.session.ping(link.now)) << "one ping in flight at a time";
}

TEST(YamuxPing, KeepaliveFailsTheSessionWhenPingsGoUnanswered) {
  Config client = quietConfig();
  client.keepaliveInterval = std::chrono::seconds(30);
  client.pingTimeout = std::chrono::seconds(10);
  Link link(client);
  const auto start = link.now;
  EXPECT_EQ(link.client.session.nextDeadline(), start + std::chrono::seconds(30));

  link.now = start + std::chrono::seconds(29);
  link.client.handle(link.client.session.tick(link.now), link.now);
  EXPECT_FALSE(link.client.session.hasOutput()) << "not due yet";

  // Due: a ping goes; the peer answers; all is well.
  link.now = start + std::chrono::seconds(30);
  link.client.handle(link.client.session.tick(link.now), link.now);
  EXPECT_EQ(link.client.session.nextDeadline(), link.now + std::chrono::seconds(10));
  link.pump();
  EXPECT_EQ(link.client.rtts.size(), 1u);
  EXPECT_EQ(link.client.session.nextDeadline(), start + std::chrono::seconds(60));

  // Next one is never answered (its bytes are lost).
  link.now = start + std::chrono::seconds(60);
  link.client.handle(link.client.session.tick(link.now), link.now);
  (void)link.client.session.pollOutput();
  link.now = start + std::chrono::seconds(69);
  link.client.handle(link.client.session.tick(link.now), link.now);
  EXPECT_TRUE(link.client.errors.empty());
  link.now = start + std::chrono::seconds(70);
  link.client.handle(link.client.session.tick(link.now), link.now);
  ASSERT_EQ(link.client.errors.size(), 1u);
  EXPECT_EQ(link.client.errors[0].id, "yamux.keepalive_timeout");
  EXPECT_TRUE(link.client.session.failed());
}

TEST(YamuxPing, WindowGrowsOnAFastLinkOnlyWhenUpdatesComeBackToBack) {
  // A transfer where the reader keeps up at once (updates back to back)
  // against one where each half window takes longer than two round trips.
  for (bool slowReader : {false, true}) {
    Config server = quietConfig();
    server.pingOnStart = true;
    // Each write round moves at most a quarter window, and the slow reader
    // takes more than two round trips over each.
    Config client = quietConfig();
    client.sendBufferLimit = kInitialWindow / 4;
    Link link(client, server);
    link.flush(link.server, link.client);
    link.now += std::chrono::milliseconds(5);
    link.flush(link.client, link.server);
    ASSERT_EQ(link.server.session.rtt(), std::chrono::milliseconds(5));

    uint32_t id = *link.client.session.openStream();
    const Bytes data = pattern(4 * 1024 * 1024, 7);
    size_t sent = 0;
    for (int i = 0; i < 100000 && sent < data.size(); ++i) {
      sent += *link.client.session.write(id, BytesView(data).subspan(sent));
      if (slowReader) link.now += std::chrono::milliseconds(11);
      link.pump();
    }
    ASSERT_TRUE(sameBytes(data, link.server.received[id]));
    uint32_t window = *link.server.session.receiveWindow(id);
    if (slowReader) {
      EXPECT_EQ(window, kInitialWindow);
    } else {
      EXPECT_GT(window, kInitialWindow);
      EXPECT_LE(window, 16u * 1024 * 1024);
    }
  }
}

}  // namespace
}  // namespace p2p::yamux::testing
