// Resetting a stream with writes still queued: what the peer's window
// admits goes out before the RST, the rest is dropped, and the stream is
// gone for the application at once.
#include "session_harness.h"

namespace p2p::yamux::testing {
namespace {

// A stream the client opened and the server accepted, with nothing queued.
uint32_t openedStream(Link& link) {
  uint32_t id = *link.client.session.openStream();
  EXPECT_TRUE(link.client.session.write(id, toBytes("proposal")));
  // Leaves both outputs empty, so frames polled later come from the test's own calls.
  link.pump();
  return id;
}

// Covers resets from both ends of the stream. The batch must look the same in all three cases,
// even when closeWrite was called first.
TEST(YamuxReset, QueuedAnswerGoesOutBeforeTheRst) {
  struct Case {
    const char* name;
    bool closeWriteFirst;  // a FIN queued too: the RST replaces it
    bool inboundSide;      // the accepting side resets, as a refusing listener does
  };
  for (const Case& c : {Case{"listener answers and resets", false, true},
                        Case{"dialer writes and resets", false, false},
                        Case{"listener answers, closes and resets", true, true}}) {
    SCOPED_TRACE(c.name);
    Link link;
    uint32_t id = openedStream(link);
    Peer& resetter = c.inboundSide ? link.server : link.client;
    Peer& other = c.inboundSide ? link.client : link.server;
    ASSERT_TRUE(resetter.session.write(id, toBytes("na\n")));
    if (c.closeWriteFirst) {
      ASSERT_TRUE(resetter.session.closeWrite(id));
    }
    ASSERT_TRUE(resetter.session.reset(id));

    // Gone for the application straight away, whatever is still queued.
    EXPECT_FALSE(resetter.session.hasStream(id));
    EXPECT_FALSE(resetter.session.write(id, toBytes("late")));
    EXPECT_FALSE(resetter.session.closeWrite(id));
    EXPECT_FALSE(resetter.session.reset(id));
    EXPECT_EQ(resetter.session.sendBufferSpace(id), 0u);
    EXPECT_FALSE(resetter.session.sendWindow(id));

    auto frames = parseFrames(resetter.session.pollOutput());
    ASSERT_EQ(frames.size(), 2u) << "data and RST in one batch";
    // The flags are zero, so the queued FIN was not attached to the data either.
    EXPECT_EQ(frames[0].header, (FrameHeader{FrameType::Data, 0, id, 3}));
    EXPECT_EQ(frames[0].payload, toBytes("na\n"));
    EXPECT_EQ(frames[1].header, (FrameHeader{FrameType::WindowUpdate, flag::Rst, id, 0}));
    // The stream was already invisible to the application, but the session kept its entry until
    // this poll took the RST out.
    EXPECT_EQ(resetter.session.streamCount(), 0u) << "forgotten once its RST left";

    // The output was polled by hand, so the link can no longer carry it; the frames are encoded
    // again and delivered here.
    for (auto& f : frames) other.handle(other.session.receive(frameBytes(f.header, f.payload), link.now), link.now);
    // The server has already received "proposal" from the helper, so that text comes first when
    // the client is the one that resets.
    EXPECT_EQ(other.received[id], toBytes(c.inboundSide ? "na\n" : "proposalna\n"));
    EXPECT_EQ(other.resets, std::set<uint32_t>{id});
    EXPECT_TRUE(other.finished.empty());
  }
}

TEST(YamuxReset, DataBeyondThePeersWindowIsDropped) {
  Link link;
  link.client.autoConsume = false;  // the client grants no more than the initial window
  uint32_t id = openedStream(link);
  Bytes admitted = pattern(kInitialWindow - 100, 7);
  ASSERT_EQ(*link.server.session.write(id, admitted), admitted.size());
  // The client consumes nothing, so no credit comes back and exactly 100 bytes of window remain.
  link.pump();
  // 100 bytes of window left; 300 queued.
  ASSERT_EQ(*link.server.session.write(id, pattern(300, 9)), 300u);
  // Of the 300 queued bytes the window admits 100. Those still go out before the RST, and the
  // other 200 are discarded.
  ASSERT_TRUE(link.server.session.reset(id));
  link.pump();

  Bytes want = admitted;
  append(want, BytesView(pattern(300, 9)).first(100));
  EXPECT_TRUE(sameBytes(want, link.client.received[id]));
  EXPECT_EQ(link.client.resets, std::set<uint32_t>{id});
  EXPECT_EQ(link.server.session.streamCount(), 0u);
  // Sending all 300 bytes would have overrun the client's window and ended its session with an
  // error.
  EXPECT_TRUE(link.client.errors.empty() && link.server.errors.empty());
}

TEST(YamuxReset, NoWindowLeftMeansAnImmediateRst) {
  Link link;
  link.client.autoConsume = false;
  uint32_t id = openedStream(link);
  // Uses up the window to the last byte, so the next write can only sit in the queue.
  ASSERT_TRUE(link.server.session.write(id, pattern(kInitialWindow, 3)));
  link.pump();
  ASSERT_TRUE(link.server.session.write(id, toBytes("waits for credit")));
  ASSERT_TRUE(link.server.session.reset(id));
  // Checked before any poll: with no data able to leave, the stream is forgotten at once and does
  // not wait for its RST to be taken.
  EXPECT_EQ(link.server.session.streamCount(), 0u);
  auto frames = parseFrames(link.server.session.pollOutput());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (FrameHeader{FrameType::WindowUpdate, flag::Rst, id, 0}));
}

// Each frame arrives between reset and the poll that takes out the queued data. Data, FIN and
// credit change nothing, while an RST from the peer cancels both the remaining data and our own
// RST.
TEST(YamuxReset, FramesArrivingWhileTheLastDataWaitsAreDropped) {
  struct Case {
    const char* name;
    FrameHeader frame;
    Bytes payload;
    bool rstStillSent;
  };
  const uint32_t id = 1;
  for (const Case& c : {Case{"data", {FrameType::Data, 0, id, 4}, toBytes("more"), true},
                        Case{"fin", {FrameType::WindowUpdate, flag::Fin, id, 0}, {}, true},
                        Case{"credit", {FrameType::WindowUpdate, 0, id, 1000}, {}, true},
                        Case{"the peer's own reset", {FrameType::WindowUpdate, flag::Rst, id, 0}, {}, false}}) {
    SCOPED_TRACE(c.name);
    Link link;
    // The frames in the table were built for stream 1, so the helper has to return that id.
    ASSERT_EQ(openedStream(link), id);
    ASSERT_TRUE(link.server.session.write(id, toBytes("na\n")));
    ASSERT_TRUE(link.server.session.reset(id));
    // Removes the events from opening the stream and receiving "proposal", so that anything found
    // below came from the late frame.
    link.server.events.clear();
    link.server.handle(link.server.session.receive(frameBytes(c.frame, c.payload), link.now), link.now);
    EXPECT_TRUE(link.server.events.empty()) << "the application already let the stream go";
    EXPECT_FALSE(link.server.session.failed());

    auto frames = parseFrames(link.server.session.pollOutput());
    bool sawRst = false, sawData = false;
    for (auto& f : frames) {
      // Frames for other streams, including the session's own stream 0, do not count here.
      if (f.header.streamId != id) continue;
      sawRst = sawRst || f.header.has(flag::Rst);
      sawData = sawData || f.header.type == FrameType::Data;
    }
    EXPECT_EQ(sawRst, c.rstStillSent);
    EXPECT_EQ(sawData, c.rstStillSent) << "a peer that reset wants none of our data";
    EXPECT_EQ(link.server.session.streamCount(), 0u);
  }
}

TEST(YamuxReset, ResettingStreamStillCountsAgainstTheStreamLimit) {
  Config cfg = quietConfig();
  cfg.maxStreams = 1;
  // Both ends allow one stream, so the server also has to release the old one before it can take
  // the next.
  Link link(cfg, cfg);
  uint32_t id = *link.client.session.openStream();
  link.pump();
  ASSERT_TRUE(link.client.session.write(id, toBytes("bye")));
  ASSERT_TRUE(link.client.session.reset(id));
  // hasStream would already say no, yet the queued "bye" keeps the slot taken. The pump below
  // sends the data and the RST, which frees it.
  EXPECT_FALSE(link.client.session.openStream()) << "its data has not left yet";
  link.pump();
  EXPECT_TRUE(link.client.session.openStream());
}

}  // namespace
}  // namespace p2p::yamux::testing
