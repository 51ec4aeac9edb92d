/*
 * Checks MessageReader, which rebuilds length-prefixed identify messages from stream chunks of any
 * size and merges them into one. The caller feeds bytes while wantsMore() holds, then calls
 * finish() for the merged result. A broken stream makes feed fail and ends reading, but finish()
 * still hands over the complete messages that came before the break. With no complete message,
 * finish() fails too.
 */
#include "p2p/protocols/identify/identify_reader.h"

#include <gtest/gtest.h>

#include "p2p/base/protobuf.h"
#include "support.h"

using namespace p2p;
using namespace p2p::identify;
using namespace p2p::identify::test;

namespace {

Bytes frameOf(const Message& m) {
  auto f = encodeFrame(m);
  EXPECT_TRUE(f);
  return f ? *f : Bytes{};
}

// Frames raw bytes as they are, without going through encode, so that a test can wrap the js
// message or a body that does not decode.
Bytes frameOfBody(BytesView body) {
  pb::Writer w;
  w.rawVarint(body.size());
  w.raw(body);
  return w.take();
}

Message withProtocols(std::vector<std::string> ps) {
  Message m;
  m.protocols = std::move(ps);
  return m;
}

}  // namespace

TEST(IdentifyReader, TakesAMessageHoweverTheBytesArrive) {
  Bytes frame = frameOfBody(hex(kJsMessage));
  auto want = decode(hex(kJsMessage));
  ASSERT_TRUE(want);
  // The body is over 127 bytes (its signed record alone is 221), so the length prefix takes two
  // bytes and a chunk of 1 splits it. Sizes 2, 7 and 100 cut inside the body.
  for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(100), frame.size()}) {
    MessageReader r;
    for (size_t at = 0; at < frame.size(); at += chunk) {
      ASSERT_TRUE(r.feed(BytesView(frame).subspan(at, std::min(chunk, frame.size() - at)))) << chunk;
    }
    // A complete message does not end the stream, since another may follow it.
    EXPECT_TRUE(r.wantsMore());
    auto m = r.finish();
    ASSERT_TRUE(m) << chunk << ": " << m.error().message;
    EXPECT_EQ(*m, *want) << chunk;
  }
}

TEST(IdentifyReader, MergesSeveralMessages) {
  Message first;
  first.agentVersion = "old";
  first.protocolVersion = "ipfs/0.1.0";
  first.listenAddrs = {addr("/ip4/1.1.1.1/tcp/1")};
  first.protocols = {"/a", "/b"};
  Message second;
  second.agentVersion = "new";
  second.listenAddrs = {addr("/ip4/1.1.1.1/tcp/1"), addr("/ip4/2.2.2.2/tcp/2")};
  second.protocols = {"/b", "/c"};
  second.signedPeerRecord = Bytes{7};
  Bytes stream = frameOf(first);
  append(stream, frameOf(second));

  MessageReader r;
  ASSERT_TRUE(r.feed(stream));
  EXPECT_EQ(r.messageCount(), 2u);
  auto m = r.finish();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->agentVersion, "new");
  EXPECT_EQ(m->protocolVersion, "ipfs/0.1.0");  // absent later: kept
  EXPECT_EQ(m->listenAddrs, (std::vector<Multiaddr>{addr("/ip4/1.1.1.1/tcp/1"), addr("/ip4/2.2.2.2/tcp/2")}));
  EXPECT_EQ(m->protocols, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(m->signedPeerRecord, Bytes{7});
}

TEST(IdentifyReader, MergingStaysWithinTheLimits) {
  Message into;
  for (size_t i = 0; i < kMaxProtocols; ++i) into.protocols.push_back("/p/" + std::to_string(i));
  // The list is already full, so the new name is dropped and no old one makes way for it.
  mergeInto(into, withProtocols({"/one/more"}));
  EXPECT_EQ(into.protocols.size(), kMaxProtocols);
  EXPECT_EQ(into.protocols.back(), "/p/" + std::to_string(kMaxProtocols - 1));
}

TEST(IdentifyReader, StopsAfterTheMessageLimit) {
  MessageReader r;
  for (size_t i = 0; i < kMaxMessagesPerStream; ++i) {
    ASSERT_TRUE(r.wantsMore());
    ASSERT_TRUE(r.feed(frameOf(withProtocols({"/p/" + std::to_string(i)}))));
  }
  EXPECT_FALSE(r.wantsMore());
  // Past the limit, feed still reports success but ignores the bytes. Each counted message brought
  // one distinct name, so the protocol count below equals the message limit.
  EXPECT_TRUE(r.feed(frameOf(withProtocols({"/ignored"}))));
  EXPECT_EQ(r.messageCount(), kMaxMessagesPerStream);
  auto m = r.finish();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->protocols.size(), kMaxMessagesPerStream);
}

TEST(IdentifyReader, FailsWhenNoMessageCameThrough) {
  pb::Writer oversized;
  oversized.rawVarint(kMaxMessageSize + 1);
  struct Case {
    const char* name;
    Bytes stream;
    std::string_view id;
    bool feedFails;
  };
  // feedFails separates a stream that is merely cut short, where more bytes could still complete
  // it, from one that no further bytes can repair. In the first kind the fault shows only at
  // finish(). For example, 0x05 promises five bytes and two follow.
  const Case cases[] = {
      {"nothing at all", {}, kErrMalformed, false},
      {"cut inside the prefix", {0x80}, kErrMalformed, false},
      {"cut inside the body", {0x05, 0x2a, 0x01}, kErrMalformed, false},
      // Refused from the prefix alone: nothing of that size is buffered.
      {"frame over the limit", oversized.bytes(), kErrTooLarge, true},
      {"prefix never ends", Bytes(10, 0xff), kErrMalformed, true},
      {"body not protobuf", frameOfBody(Bytes{0x13}), kErrMalformed, true},
  };
  for (const auto& c : cases) {
    MessageReader r;
    Status fed = r.feed(c.stream);
    EXPECT_EQ(bool(fed), !c.feedFails) << c.name;
    EXPECT_EQ(r.wantsMore(), !c.feedFails) << c.name;
    auto m = r.finish();
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().id, c.id) << c.name << ": " << m.error().message;
  }
}

TEST(IdentifyReader, KeepsWhatCameBeforeABrokenTail) {
  // The first tail is only cut short, so feed succeeds; the other two make it fail. The result
  // must be the same either way, which is why the status is ignored.
  for (const Bytes& tail : {Bytes{0x05, 0x2a}, frameOfBody(Bytes{0x13}), Bytes(10, 0xff)}) {
    MessageReader r;
    Bytes stream = frameOf(withProtocols({"/kept"}));
    append(stream, tail);
    (void)r.feed(stream);
    auto m = r.finish();
    ASSERT_TRUE(m) << toHex(tail);
    EXPECT_EQ(m->protocols, std::vector<std::string>{"/kept"});
  }
}

TEST(IdentifyReader, EmptyFrameIsAnEmptyMessage) {
  MessageReader r;
  // A zero length is a complete message with no fields. It differs from an empty stream, for which
  // finish() fails.
  ASSERT_TRUE(r.feed(Bytes{0x00}));
  auto m = r.finish();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Message{});
}
