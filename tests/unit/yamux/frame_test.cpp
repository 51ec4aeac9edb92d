/*
 * Tests the 12-byte yamux frame header in both directions, and its text form for messages. The
 * expected hex shows the layout: version, type, two bytes of flags, four of stream id, four of
 * length.
 */
#include "p2p/mux/yamux/frame.h"

#include <gtest/gtest.h>

namespace p2p::yamux {
namespace {

// EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
Bytes hexBytes(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(fromHex(h, out)) << h;
  return out;
}

TEST(YamuxFrame, EncodesAndDecodesBigEndianFields) {
  struct Case {
    FrameHeader header;
    const char* hex;
  };
  const Case cases[] = {
      {{FrameType::WindowUpdate, flag::Syn, 1, 0}, "000100010000000100000000"},
      {{FrameType::Data, flag::Ack | flag::Fin, 2, 5}, "000000060000000200000005"},
      {{FrameType::Ping, flag::Ack, 0, 0xdeadbeef}, "00020002" "00000000" "deadbeef"},
      {{FrameType::GoAway, 0, 0, 1}, "000300000000000000000001"},
      {{FrameType::WindowUpdate, flag::Rst, 0x80000001u, 0x01020304}, "000100088000000101020304"},
  };
  for (const auto& c : cases) {
    Bytes out;
    appendHeader(out, c.header);
    EXPECT_EQ(toHex(out), c.hex) << describe(c.header);
    auto back = decodeHeader(out);
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.header) << c.hex;
  }
}

TEST(YamuxFrame, RefusesUnknownVersionAndType) {
  // The first two have a bad version byte (01, ff), the last two a bad type byte (04, ff).
  for (const char* hex : {"010000000000000100000000", "ff0000000000000100000000",
                          "000400000000000100000000", "00ff00000000000100000000"}) {
    auto h = decodeHeader(hexBytes(hex));
    ASSERT_FALSE(h) << hex;
    EXPECT_EQ(h.error().id, kErrProtocol) << hex;
  }
}

TEST(YamuxFrame, KeepsFlagsItDoesNotKnow) {
  // The flags are 0x8011: Syn is 0x0001, and the unknown bits 0x8000 and 0x0010 must survive
  // decoding.
  auto h = decodeHeader(hexBytes("000080110000000300000000"));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->has(flag::Syn));
  EXPECT_FALSE(h->has(flag::Ack));
  EXPECT_EQ(h->flags, 0x8011);
}

TEST(YamuxFrame, DescribesFramesForMessages) {
  EXPECT_EQ(describe({FrameType::Data, flag::Syn | flag::Fin, 3, 10}),
            "Data(stream 3, flags SYN|FIN, length 10)");
  EXPECT_EQ(describe({FrameType::GoAway, 0, 0, 2}), "GoAway(stream 0, flags none, length 2)");
}

}  // namespace
}  // namespace p2p::yamux
