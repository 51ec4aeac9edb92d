// Taking one AutoNAT message off a stream in whatever pieces it arrives,
// and refusing a length past the limit before buffering its body.
#include "p2p/protocols/autonat/autonat_frame.h"

#include <gtest/gtest.h>

#include "p2p/base/protobuf.h"

using namespace p2p;
using namespace p2p::autonat;

namespace {

// The peer ID is plain text, which is enough here because the message carries it as raw bytes.
// Addresses must be valid, since the parse result is dereferenced unchecked.
Message dialOf(std::vector<std::string> addrs) {
  Message m;
  m.type = MessageType::Dial;
  m.dial = Dial{};
  m.dial->peerId = toBytes("some peer");
  for (auto& a : addrs) m.dial->addrs.push_back(*Multiaddr::parse(a));
  return m;
}

// The length is written as given, whatever the size of `body`, so a case can announce more than it
// sends.
Bytes prefixed(uint64_t length, BytesView body) {
  pb::Writer w;
  w.rawVarint(length);
  w.raw(body);
  return w.take();
}

// If both members stay empty, the bytes ran out before the reader had a message or a reason to
// refuse.
struct Outcome {
  std::optional<Message> message;
  std::string error;  // its id
};

// Feeds `wire` in pieces of `piece` bytes.
Outcome feedInPieces(BytesView wire, size_t piece) {
  FrameReader r;
  Outcome out;
  // The last piece may be shorter: 10 bytes in pieces of 7 are fed as 7 and 3. `piece` must not be
  // 0, or `at` would never advance.
  for (size_t at = 0; at < wire.size(); at += piece) {
    auto got = r.feed(wire.subspan(at, std::min(piece, wire.size() - at)));
    if (!got) {
      out.error = std::string(got.error().id);
      break;
    }
    // A successful feed without a message means more bytes are needed, so the loop goes on.
    if (*got) {
      out.message = std::move(**got);
      break;
    }
  }
  return out;
}

}  // namespace

TEST(AutonatFrame, OneMessageInAnyPieces) {
  const Message m = dialOf({"/ip4/11.0.0.1/tcp/4001", "/ip4/11.0.0.1/udp/4001/quic-v1"});
  Bytes wire = *encodeFrame(m);
  const Bytes trailing = toBytes("bytes after the message are not read");
  wire.insert(wire.end(), trailing.begin(), trailing.end());
  // The last size delivers the message and the trailing bytes in a single feed; with size 1
  // feeding stops before any trailing byte.
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), wire.size()}) {
    auto out = feedInPieces(wire, piece);
    ASSERT_TRUE(out.message) << "pieces of " << piece << ": " << out.error;
    EXPECT_EQ(*out.message, m) << "pieces of " << piece;
  }
}

TEST(AutonatFrame, RefusesWhatCannotBeAMessage) {
  const Bytes body = encode(dialOf({"/ip4/11.0.0.1/tcp/4001"}));
  struct Case {
    const char* what;
    Bytes wire;
    std::string_view error;
  };
  // In the unending prefix every byte has the varint continuation bit set, so no length is ever
  // completed, yet the reader must refuse it instead of waiting.
  const Case cases[] = {
      {"length one past the limit", prefixed(kMaxMessageSize + 1, {}), kErrTooLarge},
      {"a huge length", prefixed(uint64_t(1) << 40, {}), kErrTooLarge},
      {"a prefix that never ends", Bytes{0xff, 0xff, 0xff, 0xff}, kErrTooLarge},
      {"an empty body", prefixed(0, {}), kErrMalformed},
      {"a body that is not protobuf", prefixed(3, Bytes{0xff, 0xff, 0xff}), kErrMalformed},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), c.wire.size()}) {
      auto out = feedInPieces(c.wire, piece);
      EXPECT_FALSE(out.message) << c.what;
      EXPECT_EQ(out.error, c.error) << c.what << ", pieces of " << piece;
    }
  }
  // The refusal comes with the prefix: no body byte is waited for.
  FrameReader r;
  // Only two bytes are handed over, although the wire built here also holds a whole body.
  auto first = r.feed(BytesView(prefixed(kMaxMessageSize + 1, body)).first(2));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().id, kErrTooLarge);
  EXPECT_TRUE(r.done());
  // After a refusal, feed succeeds with no message instead of repeating the error, on repeated
  // calls too.
  EXPECT_TRUE(r.feed(body) && !*r.feed(body)) << "nothing more once refused";
}

TEST(AutonatFrame, AMessageAtTheLimitIsRead) {
  // Addresses up to just under the limit; the skipped ones are counted.
  Message m = dialOf({});
  while (encode(m).size() < kMaxMessageSize - 40) m.dial->addrs.push_back(*Multiaddr::parse("/dns4/" + std::string(20, 'a') + ".example/tcp/1"));
  // Each address adds 35 bytes: 33 of its own plus a tag and a length. The loop stops within 40
  // bytes of the limit, so the last one added cannot push the message over it.
  Bytes wire = *encodeFrame(m);
  auto out = feedInPieces(wire, 100);
  ASSERT_TRUE(out.message) << out.error;
  EXPECT_EQ(out.message->dial->addrs.size(), kMaxDialAddrs);
}
