#include "p2p/base/length_prefixed.h"

#include <gtest/gtest.h>

#include "../support/chunked_reader.h"

using namespace p2p;

namespace {

constexpr std::string_view kMalformed = "test.malformed", kTooLarge = "test.too_large";
// A limit whose prefix fits in two bytes, the third refused, as the relay
// and AutoNAT read; and one read up to a varint's ten bytes, as the DHT
// and identify read.
constexpr MessageRules kShort{"short", kMalformed, kTooLarge, 4096, 3};
constexpr MessageRules kLong{"long", kMalformed, kTooLarge, 64 * 1024};

Bytes withTail(Bytes frame) {
  for (uint8_t b : {0xaa, 0xbb}) frame.push_back(b);  // the next message's bytes
  return frame;
}

}  // namespace

// Every prefix is judged the same off a stream and from chunks, before any
// of the body is taken, and neither reader takes a byte past the frame.
TEST(LengthPrefixed, JudgesPrefixesAlikeOffAStreamAndFromChunks) {
  struct Case {
    const char* what;
    const MessageRules& rules;
    Bytes frame;
    std::string_view id;  // empty: the body is the frame's last `body` bytes
    size_t body;
  };
  Bytes largest = {0x80, 0x20};  // 4096
  largest.resize(2 + 4096, 7);
  const Case cases[] = {
      {"an empty body", kShort, {0x00}, {}, 0},
      {"a body at the limit", kShort, largest, {}, 4096},
      {"a padded prefix within three bytes", kShort, {0x83, 0x80, 0x00, 1, 2, 3}, {}, 3},
      {"one past the limit", kShort, {0x81, 0x20}, kTooLarge, 0},
      {"a third byte going on", kShort, {0x80, 0x80, 0x80}, kTooLarge, 0},
      {"a padded prefix of five bytes", kLong, {0x81, 0x80, 0x80, 0x80, 0x00, 9}, {}, 1},
      {"a ten-byte prefix past 64 bits", kLong, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, kMalformed, 0},
      {"a prefix past ten bytes", kLong, Bytes(10, 0x80), kMalformed, 0},
      {"a large length in three bytes", kLong, {0x81, 0x80, 0x04}, kTooLarge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The prefix is read a byte at a time even where more is at hand.
    p2p::testing::ChunkedReader stream(withTail(c.frame), 4096);
    auto read = p2p::testing::resultOf([&] { return readLengthPrefixed(stream, c.rules); });
    FrameAssembler frame(c.rules);
    auto taken = frame.take(withTail(c.frame));
    if (c.id.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      ASSERT_TRUE(taken) << taken.error().message;
      Bytes want(c.frame.end() - ptrdiff_t(c.body), c.frame.end());
      EXPECT_EQ(*read, want);
      EXPECT_TRUE(frame.complete());
      EXPECT_EQ(Bytes(frame.body().begin(), frame.body().end()), want);
      EXPECT_EQ(stream.pos, c.frame.size());
      EXPECT_EQ(*taken, c.frame.size());
    } else {
      ASSERT_FALSE(read);
      ASSERT_FALSE(taken);
      EXPECT_EQ(read.error().id, c.id) << read.error().message;
      EXPECT_EQ(taken.error().id, c.id) << taken.error().message;
      EXPECT_LE(stream.pos, std::min<size_t>(c.frame.size(), c.rules.longestPrefix));
    }
  }
}

// A frame handed over a byte at a time completes on its last byte, and the
// assembler starts afresh after reset().
TEST(LengthPrefixed, AssemblesAcrossPiecesAndAgain) {
  FrameAssembler frame(kShort);
  const Bytes wire = {0x03, 'a', 'b', 'c'};
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(frame.empty());
    for (size_t i = 0; i < wire.size(); ++i) {
      EXPECT_FALSE(frame.complete());
      auto n = frame.take(BytesView(wire).subspan(i, 1));
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 1u);
    }
    ASSERT_TRUE(frame.complete());
    EXPECT_EQ(asText(frame.body()), "abc");
    frame.reset();
  }
}
