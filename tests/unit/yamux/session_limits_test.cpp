// Bounds a session keeps: stream count, acknowledgement backlog, GoAway.
#include "session_harness.h"

namespace p2p::yamux::testing {
namespace {

// The client opens 1, 3, 5, 7 and 9. The server takes the first three and answers the other two
// with a reset, which is a refusal of the stream and not a session error.
TEST(YamuxLimits, InboundStreamsOverTheLimitAreReset) {
  Config server = quietConfig();
  server.maxStreams = 3;
  Link link(quietConfig(), server);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(*link.client.session.openStream());
  link.pump();
  EXPECT_EQ(link.server.opened, (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(link.client.resets, (std::set<uint32_t>{7, 9}));
  // The client has dropped the two refused streams from its own count as well.
  EXPECT_EQ(link.client.session.streamCount(), 3u);
  EXPECT_TRUE(link.client.errors.empty() && link.server.errors.empty());

  // Closing one makes room for one more.
  ASSERT_TRUE(link.client.session.reset(1));
  link.pump();
  uint32_t again = *link.client.session.openStream();
  link.pump();
  EXPECT_EQ(link.server.opened.back(), again);
  EXPECT_FALSE(link.client.resets.count(again));
}

// Nothing is pumped here: the refusal comes from the client's own configuration, before the server
// has seen a single frame.
TEST(YamuxLimits, OpenStreamRefusesPastItsOwnLimit) {
  Config client = quietConfig();
  client.maxStreams = 2;
  Link link(client);
  ASSERT_TRUE(link.client.session.openStream());
  ASSERT_TRUE(link.client.session.openStream());
  auto third = link.client.session.openStream();
  ASSERT_FALSE(third);
  // The text tells this refusal apart from the one for a full acknowledgement backlog, which says
  // "not acknowledged".
  EXPECT_NE(third.error().message.find("streams open"), std::string::npos);
}

TEST(YamuxLimits, UnacknowledgedInboundStreamsAreBounded) {
  Config server = quietConfig();
  server.maxAckBacklog = 4;
  Link link(quietConfig(), server);
  // Without automatic acceptance handle never calls acknowledge, so every opened stream stays in
  // the backlog. Streams 1, 3, 5 and 7 fill the four places; 9 and 11 are reset.
  link.server.autoAccept = false;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(link.client.session.openStream());
  link.pump();
  EXPECT_EQ(link.server.opened.size(), 4u);
  EXPECT_EQ(link.client.resets, (std::set<uint32_t>{9, 11}));

  // Accepting one frees a place in the backlog.
  ASSERT_TRUE(link.server.session.acknowledge(link.server.opened[0]));
  uint32_t next = *link.client.session.openStream();
  link.pump();
  EXPECT_EQ(link.server.opened.back(), next);
  EXPECT_FALSE(link.client.resets.count(next));
}

// The same setting also limits the opening side, where going over it is a local error and no
// stream is reset.
TEST(YamuxLimits, OpenStreamWaitsForAcknowledgementsPastTheBacklog) {
  Config client = quietConfig();
  client.maxAckBacklog = 3;
  Link link(client);
  link.server.autoAccept = false;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link.client.session.openStream());
  link.pump();
  auto refused = link.client.session.openStream();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("not acknowledged"), std::string::npos);
  // This accepts stream 3. Once the pump has carried the ACK, 1 and 5 are still pending, so one
  // more stream can open before the limit of three is reached again.
  ASSERT_TRUE(link.server.session.acknowledge(link.server.opened[1]));
  link.pump();
  ASSERT_TRUE(link.client.session.openStream());
  EXPECT_FALSE(link.client.session.openStream()) << "three unacknowledged again";

  // A peer that answers on a stream without the ACK flag has taken it too.
  EXPECT_TRUE(link.client.session.receive(frameBytes({FrameType::Data, 0, 5, 2}, toBytes("ok")), link.now).size() == 1);
  // The data on stream 5 counted as its acknowledgement. That leaves two streams pending, so a
  // third may open.
  EXPECT_TRUE(link.client.session.openStream());
}

TEST(YamuxLimits, GoAwayStopsNewStreamsButNotOldOnes) {
  Link link;
  uint32_t id = *link.client.session.openStream();
  ASSERT_TRUE(link.client.session.write(id, toBytes("before")));
  link.pump();
  link.server.session.goAway();
  EXPECT_TRUE(link.server.session.goAwaySent());
  link.server.session.goAway(GoAwayCode::InternalError);  // only the first one counts
  link.pump();
  // A single code 0 shows that the second goAway, with InternalError, sent nothing.
  EXPECT_EQ(link.client.goAways, std::vector<uint32_t>{0});
  EXPECT_TRUE(link.client.session.goAwayReceived());
  EXPECT_FALSE(link.client.session.openStream()) << "the peer takes no new streams";
  EXPECT_FALSE(link.server.session.openStream()) << "we said we are going";

  // The old stream still works both ways.
  ASSERT_TRUE(link.client.session.write(id, toBytes(" after")));
  ASSERT_TRUE(link.server.session.write(id, toBytes("reply")));
  link.pump();
  EXPECT_EQ(link.server.received[id], toBytes("before after"));
  EXPECT_EQ(link.client.received[id], toBytes("reply"));

  // A stream the peer opens anyway is refused.
  auto events = link.server.session.receive(frameBytes({FrameType::WindowUpdate, flag::Syn, 101, 0}), link.now);
  EXPECT_TRUE(events.empty());
  auto frames = parseFrames(link.server.session.pollOutput());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (FrameHeader{FrameType::WindowUpdate, flag::Rst, 101, 0}));
}

TEST(YamuxLimits, RefusedStreamsDataIsDroppedButStillBounded) {
  Config server = quietConfig();
  // With a limit of zero, every inbound SYN is refused.
  server.maxStreams = 0;
  Link link(quietConfig(), server);
  Bytes in = frameBytes({FrameType::Data, flag::Syn, 1, 5}, toBytes("hello"));
  append(in, frameBytes({FrameType::Data, flag::Syn, 3, kInitialWindow + 1}));
  auto events = link.server.session.receive(in, link.now);
  // The five bytes of "hello" vanish without an event. The second frame announces one byte more
  // than the window and fails the session, although its stream was refused too.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<SessionError>(events[0]).error.id, kErrProtocol);
}

TEST(YamuxLimits, PeerFloodingRequestsWithoutReadingEndsTheSession) {
  Config server = quietConfig();
  server.maxQueuedControlFrames = 8;
  Link link(quietConfig(), server);
  Bytes pings;
  for (uint32_t i = 0; i < 8; ++i) append(pings, frameBytes({FrameType::Ping, flag::Syn, 0, i}));
  EXPECT_TRUE(link.server.session.receive(pings, link.now).empty());
  // Polling empties the queue of answers, which makes room for eight more.
  auto answers = parseFrames(link.server.session.pollOutput());
  EXPECT_EQ(answers.size(), 8u) << "answered when read";
  // The buffer now holds the eight earlier pings plus one. They arrive with no poll in between, so
  // the ninth answer exceeds the limit of eight.
  append(pings, frameBytes({FrameType::Ping, flag::Syn, 0, 8}));
  auto events = link.server.session.receive(pings, link.now);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<SessionError>(events[0]).error.id, kErrProtocol);
}

TEST(YamuxLimits, WindowGrowthIsCappedPerStreamAndPerSession) {
  struct Case {
    const char* name;
    uint32_t maxStreamWindow;
    uint64_t budget;
    uint32_t expectedWindow;
  };
  // In each row the other limit is set far higher, so just one of them can stop the growth. The
  // budget covers growth only, which is why the initial window is added to it in the second row.
  const Case cases[] = {
      {"stream maximum", 1024 * 1024, 1ull << 30, 1024 * 1024},
      {"session budget", 16 * 1024 * 1024, 300 * 1024, kInitialWindow + 300 * 1024},
  };
  for (const auto& c : cases) {
    Config server = quietConfig();
    server.maxStreamWindow = c.maxStreamWindow;
    server.windowGrowthBudget = c.budget;
    Link link(quietConfig(), server);
    // Learn a round trip of 10 ms, then move data with no time passing:
    // every update comes well inside two round trips.
    ASSERT_TRUE(link.server.session.ping(link.now));
    // Two one-way flushes with the clock moved in between give the ping its 10 ms. A pump would
    // bring the answer back at the same instant and measure zero.
    link.flush(link.server, link.client);
    link.now += std::chrono::milliseconds(10);
    link.flush(link.client, link.server);
    ASSERT_EQ(link.server.rtts.size(), 1u);
    EXPECT_EQ(link.server.rtts[0], std::chrono::milliseconds(10));

    uint32_t id = *link.client.session.openStream();
    const Bytes data = pattern(8 * 1024 * 1024, 3);
    size_t sent = 0;
    // A write may accept just part of the data, so each round continues from `sent` after the pump
    // has drained the buffer. The cap on rounds turns a stalled transfer into a failed assertion
    // instead of an endless loop.
    for (int i = 0; i < 100000 && sent < data.size(); ++i) {
      sent += *link.client.session.write(id, BytesView(data).subspan(sent));
      link.pump();
    }
    ASSERT_EQ(sent, data.size()) << c.name;
    EXPECT_TRUE(sameBytes(data, link.server.received[id])) << c.name;
    EXPECT_EQ(*link.server.session.receiveWindow(id), c.expectedWindow) << c.name;
    // Credit left at the sender may be lower than the receiver's window, since consumed bytes are
    // returned in batches, but it must not be higher.
    EXPECT_LE(*link.client.session.sendWindow(id), c.expectedWindow) << c.name;
  }
}

}  // namespace
}  // namespace p2p::yamux::testing
