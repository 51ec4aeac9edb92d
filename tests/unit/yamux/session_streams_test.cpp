// Streams between two sessions: opening, data, flow control, closing.
#include "session_harness.h"

namespace p2p::yamux::testing {
namespace {

TEST(YamuxStreams, FirstFramesCarrySynThenAck) {
  Link link;
  auto id = link.client.session.openStream();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  ASSERT_EQ(*link.client.session.write(*id, toBytes("hi")), 2u);
  auto syn = parseFrames(link.client.session.pollOutput());
  ASSERT_EQ(syn.size(), 1u) << "data written before the first poll rides with the SYN";
  EXPECT_EQ(syn[0].header, (FrameHeader{FrameType::Data, flag::Syn, 1, 2}));

  auto events = link.server.session.receive(frameBytes(syn[0].header, syn[0].payload), link.now);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<StreamOpened>(events[0]).id, 1u);
  EXPECT_EQ(std::get<StreamData>(events[1]).data, toBytes("hi"));
  EXPECT_FALSE(link.server.session.hasOutput()) << "not acknowledged until the application accepts";
  ASSERT_TRUE(link.server.session.acknowledge(1));
  auto ack = parseFrames(link.server.session.pollOutput());
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].header, (FrameHeader{FrameType::WindowUpdate, flag::Ack, 1, 0}));

  // Later frames carry neither; a stream opened with nothing written
  // announces itself with an empty window update.
  ASSERT_TRUE(link.client.session.write(1, toBytes("again")));
  auto id2 = link.client.session.openStream();
  ASSERT_TRUE(id2);
  EXPECT_EQ(*id2, 3u);
  auto next = parseFrames(link.client.session.pollOutput());
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].header, (FrameHeader{FrameType::Data, 0, 1, 5}));
  EXPECT_EQ(next[1].header, (FrameHeader{FrameType::WindowUpdate, flag::Syn, 3, 0}));

  // The server's own streams are even.
  EXPECT_EQ(*link.server.session.openStream(), 2u);
  EXPECT_EQ(*link.server.session.openStream(), 4u);
}

TEST(YamuxStreams, ServerWritingFirstAcknowledgesOnItsData) {
  Link link;
  link.server.autoAccept = false;
  uint32_t id = *link.client.session.openStream();
  link.flush(link.client, link.server);
  ASSERT_EQ(link.server.opened, std::vector<uint32_t>{id});
  ASSERT_TRUE(link.server.session.write(id, toBytes("hello")));
  auto frames = parseFrames(link.server.session.pollOutput());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header, (FrameHeader{FrameType::Data, flag::Ack, id, 5}));
}

// An accepted stream's ACK waits for the reply to ride on, and goes alone
// once the delay is over; either way the opener learns of it.
TEST(YamuxStreams, AcceptedStreamHoldsItsAckForTheReply) {
  Config held = quietConfig();
  held.ackDelay = 10ms;
  Link link(quietConfig(), held);
  const auto start = link.now;
  for (bool replies : {true, false}) {
    SCOPED_TRACE(replies ? "reply within the delay" : "no reply");
    uint32_t id = *link.client.session.openStream();
    ASSERT_TRUE(link.client.session.write(id, toBytes("req")));
    link.flush(link.client, link.server);  // accepted and read at once
    EXPECT_FALSE(link.server.session.hasOutput()) << "a lone ACK waits";
    EXPECT_EQ(link.server.session.nextDeadline(), link.now + 10ms);
    if (replies) {
      ASSERT_TRUE(link.server.session.write(id, toBytes("reply")));
    } else {
      link.server.session.tick(link.now + 9ms);
      EXPECT_FALSE(link.server.session.hasOutput());
      link.now += 10ms;
      link.server.session.tick(link.now);
    }
    auto frames = parseFrames(link.server.session.pollOutput());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, replies ? (FrameHeader{FrameType::Data, flag::Ack, id, 5})
                                        : (FrameHeader{FrameType::WindowUpdate, flag::Ack, id, 0}));
    EXPECT_EQ(link.server.session.nextDeadline(), std::nullopt) << "nothing left to wait for";
  }
  EXPECT_EQ(link.now, start + 10ms);
}

// Writes each stream's data as buffers allow, closing it when all is in.
struct Writer {
  std::map<uint32_t, Bytes> data;
  std::map<uint32_t, size_t> sent;
  std::set<uint32_t> closed;

  // Returns whether anything is still left to write.
  bool push(Session& session) {
    for (auto& [id, bytes] : data) {
      if (closed.count(id)) continue;
      size_t& off = sent[id];
      auto n = session.write(id, BytesView(bytes).subspan(off));
      EXPECT_TRUE(n) << "stream " << id;
      if (!n) continue;
      off += *n;
      if (off == bytes.size()) {
        EXPECT_TRUE(session.closeWrite(id));
        closed.insert(id);
      }
    }
    return closed.size() < data.size();
  }
};

// Streams whose bytes differ, by id, with sizes; empty when all match.
std::string differences(const std::map<uint32_t, Bytes>& want, const std::map<uint32_t, Bytes>& got) {
  std::string out;
  for (const auto& [id, bytes] : want) {
    auto it = got.find(id);
    size_t have = it == got.end() ? 0 : it->second.size();
    if (it == got.end() ? !bytes.empty() : it->second != bytes)
      out += " stream " + std::to_string(id) + ": want " + std::to_string(bytes.size()) +
             " bytes, got " + std::to_string(have) + (have == bytes.size() ? " (differing)" : "") + ";";
  }
  for (const auto& [id, bytes] : got)
    if (!want.count(id) && !bytes.empty()) out += " unexpected stream " + std::to_string(id) + ";";
  return out;
}

TEST(YamuxStreams, ManyStreamsBothWaysArriveIntact) {
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    Link link(quietConfig(), quietConfig(), chunk);
    const size_t kStreams = chunk == 1 ? 12 : 64;
    Writer client, server;
    for (size_t i = 0; i < kStreams; ++i) {
      uint32_t id = *link.client.session.openStream();
      // Sizes from empty to past a window (in the big-chunk runs).
      size_t size = (chunk == 1 ? 300 : 70000) * (i % 5) + i;
      client.data[id] = pattern(size, static_cast<uint8_t>(i));
    }
    bool serverStarted = false;
    for (int round = 0; round < 10000; ++round) {
      bool pending = client.push(link.client.session);
      if (serverStarted) pending = server.push(link.server.session) || pending;
      link.pump();
      if (!serverStarted) {
        // Answer on every stream the server saw, with data of its own.
        for (uint32_t id : link.server.opened) server.data[id] = pattern(id * 1000 + 1, 0x5a);
        serverStarted = true;
        pending = true;
      }
      if (!pending) break;
    }
    EXPECT_EQ(differences(client.data, link.server.received), "") << "chunk " << chunk;
    EXPECT_EQ(differences(server.data, link.client.received), "") << "chunk " << chunk;
    EXPECT_EQ(link.server.finished.size(), kStreams);
    EXPECT_EQ(link.client.finished.size(), kStreams);
    EXPECT_EQ(link.client.session.streamCount(), 0u) << "closed both ways, streams are gone";
    EXPECT_EQ(link.server.session.streamCount(), 0u);
    EXPECT_TRUE(link.client.errors.empty() && link.server.errors.empty());
  }
}

TEST(YamuxStreams, SenderStopsAtTheWindowUntilTheReaderConsumes) {
  Link link;
  link.server.autoConsume = false;
  uint32_t id = *link.client.session.openStream();
  const Bytes data = pattern(3 * kInitialWindow, 9);
  size_t sent = 0;
  auto pushAll = [&] {
    for (int i = 0; i < 1000 && sent < data.size(); ++i) {
      size_t n = *link.client.session.write(id, BytesView(data).subspan(sent));
      sent += n;
      link.pump();
      if (n == 0) break;
    }
  };
  pushAll();
  EXPECT_EQ(link.server.received[id].size(), kInitialWindow) << "exactly one window arrives";
  EXPECT_EQ(*link.client.session.sendWindow(id), 0u);
  EXPECT_FALSE(link.client.session.hasOutput()) << "nothing may go while the window is shut";

  // Consuming less than half a window gives no credit yet.
  ASSERT_TRUE(link.server.session.consume(id, kInitialWindow / 2 - 1, link.now));
  link.pump();
  EXPECT_EQ(*link.client.session.sendWindow(id), 0u);

  // Consume as it arrives from now on; everything gets through.
  ASSERT_TRUE(link.server.session.consume(id, kInitialWindow / 2 + 1, link.now));
  link.server.autoConsume = true;
  link.pump();
  pushAll();
  ASSERT_EQ(sent, data.size());
  link.pump();
  EXPECT_TRUE(sameBytes(data, link.server.received[id]));
  EXPECT_EQ(*link.server.session.receiveWindow(id), kInitialWindow) << "no round trip known: no growth";
}

TEST(YamuxStreams, WriteTakesOnlyWhatTheSendBufferHolds) {
  Config c = quietConfig();
  c.sendBufferLimit = 1000;
  Link link(c);
  uint32_t id = *link.client.session.openStream();
  EXPECT_EQ(*link.client.session.write(id, pattern(600, 1)), 600u);
  EXPECT_EQ(link.client.session.sendBufferSpace(id), 400u);
  EXPECT_EQ(*link.client.session.write(id, pattern(600, 2)), 400u);
  EXPECT_EQ(*link.client.session.write(id, pattern(1, 3)), 0u);
  link.pump();
  EXPECT_EQ(link.client.session.sendBufferSpace(id), 1000u) << "space frees as output is framed";
  EXPECT_EQ(link.server.received[id].size(), 1000u);
}

TEST(YamuxStreams, PollOutputKeepsToItsBatchSizeAndInterleavesStreams) {
  Config c = quietConfig();
  c.maxFramePayload = 1000;
  Link link(c);
  uint32_t a = *link.client.session.openStream();
  uint32_t b = *link.client.session.openStream();
  ASSERT_TRUE(link.client.session.write(a, pattern(5000, 1)));
  ASSERT_TRUE(link.client.session.write(b, pattern(5000, 2)));
  Bytes batch = link.client.session.pollOutput(2500);
  EXPECT_LE(batch.size(), 2500u);
  auto frames = parseFrames(batch);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].header.streamId, a);
  EXPECT_EQ(frames[1].header.streamId, b) << "streams take turns";
  for (const auto& f : frames) EXPECT_LE(f.header.length, 1000u);
  // A batch smaller than a header still makes progress.
  EXPECT_FALSE(link.client.session.pollOutput(1).empty());
}

TEST(YamuxStreams, HalfCloseLetsTheOtherDirectionGoOn) {
  for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
    Link link(quietConfig(), quietConfig(), chunk);
    uint32_t id = *link.client.session.openStream();
    ASSERT_TRUE(link.client.session.write(id, toBytes("request")));
    ASSERT_TRUE(link.client.session.closeWrite(id));
    link.pump();
    EXPECT_EQ(link.server.received[id], toBytes("request"));
    EXPECT_EQ(link.server.finished, std::set<uint32_t>{id});
    EXPECT_FALSE(link.client.session.write(id, toBytes("more"))) << "closed for writing";
    ASSERT_TRUE(link.client.session.closeWrite(id)) << "closing again is harmless";

    ASSERT_TRUE(link.server.session.write(id, toBytes("reply, first half; ")));
    link.pump();
    ASSERT_TRUE(link.server.session.write(id, toBytes("second half")));
    EXPECT_TRUE(link.client.session.hasStream(id));
    EXPECT_TRUE(link.server.session.hasStream(id));
    ASSERT_TRUE(link.server.session.closeWrite(id));
    link.pump();
    EXPECT_EQ(link.client.received[id], toBytes("reply, first half; second half"));
    EXPECT_EQ(link.client.finished, std::set<uint32_t>{id});
    EXPECT_FALSE(link.client.session.hasStream(id));
    EXPECT_FALSE(link.server.session.hasStream(id));
    EXPECT_TRUE(link.client.errors.empty() && link.server.errors.empty());
  }
}

TEST(YamuxStreams, FinWaitsBehindDataTheWindowHoldsBack) {
  Link link;
  link.server.autoConsume = false;
  uint32_t id = *link.client.session.openStream();
  const Bytes data = pattern(kInitialWindow + 10, 4);
  size_t sent = 0;
  while (sent < data.size()) {
    sent += *link.client.session.write(id, BytesView(data).subspan(sent));
    link.pump();
  }
  ASSERT_TRUE(link.client.session.closeWrite(id));
  link.pump();
  EXPECT_TRUE(link.server.finished.empty()) << "10 bytes still wait for window";
  ASSERT_TRUE(link.server.session.consume(id, kInitialWindow, link.now));
  link.pump();
  EXPECT_TRUE(sameBytes(data, link.server.received[id]));
  EXPECT_EQ(link.server.finished, std::set<uint32_t>{id});
}

TEST(YamuxStreams, ResetEndsTheStreamOnBothSides) {
  for (bool byClient : {true, false}) {
    Link link;
    uint32_t id = *link.client.session.openStream();
    ASSERT_TRUE(link.client.session.write(id, toBytes("x")));
    link.pump();
    Peer& resetter = byClient ? link.client : link.server;
    Peer& other = byClient ? link.server : link.client;
    // The other side has data queued that the reset makes moot.
    ASSERT_TRUE(other.session.write(id, pattern(5000, 1)));
    ASSERT_TRUE(resetter.session.reset(id));
    EXPECT_FALSE(resetter.session.hasStream(id));
    EXPECT_FALSE(resetter.session.write(id, toBytes("late")));
    EXPECT_TRUE(resetter.session.consume(id, 1, link.now)) << "consuming a gone stream is a no-op";
    link.pump();
    EXPECT_EQ(other.resets, std::set<uint32_t>{id});
    EXPECT_FALSE(other.session.hasStream(id));
    EXPECT_TRUE(link.client.errors.empty() && link.server.errors.empty())
        << "data in flight for a reset stream is dropped quietly";
    EXPECT_TRUE(resetter.received[id].size() <= 5000);
  }
}

TEST(YamuxStreams, ResetBeforeAnythingWasSentStaysLocal) {
  Link link;
  uint32_t id = *link.client.session.openStream();
  ASSERT_TRUE(link.client.session.write(id, toBytes("never sent")));
  ASSERT_TRUE(link.client.session.reset(id));
  EXPECT_FALSE(link.client.session.hasOutput());
  EXPECT_TRUE(link.client.session.pollOutput().empty());
}

TEST(YamuxStreams, ConsumingMoreThanArrivedIsRefused) {
  Link link;
  link.server.autoConsume = false;
  uint32_t id = *link.client.session.openStream();
  ASSERT_TRUE(link.client.session.write(id, toBytes("abc")));
  link.pump();
  EXPECT_FALSE(link.server.session.consume(id, 4, link.now));
  EXPECT_TRUE(link.server.session.consume(id, 3, link.now));
}

TEST(YamuxStreams, LateFramesForClosedStreamsAreIgnored) {
  Link link;
  uint32_t id = *link.client.session.openStream();
  ASSERT_TRUE(link.client.session.reset(id));
  // The peer may not have seen our RST: its window update, data and FIN
  // for the stream cross it on the wire.
  Bytes late = frameBytes({FrameType::WindowUpdate, flag::Ack, id, 1000});
  append(late, frameBytes({FrameType::Data, flag::Fin, id, 3}, toBytes("abc")));
  auto events = link.client.session.receive(late, link.now);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(link.client.session.failed());
}

}  // namespace
}  // namespace p2p::yamux::testing
