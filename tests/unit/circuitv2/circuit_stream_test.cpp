/*
 * Checks how one length-prefixed message body is read off a stream. An in-memory reader serves the
 * bytes in chunks of a chosen size, and its position afterwards shows how much was consumed. That
 * position matters as much as the returned body, both for a good frame and for a refused one.
 */
#include "p2p/protocols/circuitv2/circuit_stream.h"

#include <gtest/gtest.h>

#include "../support/chunked_reader.h"

using namespace p2p;
using namespace p2p::circuitv2;

namespace {

using Chunks = p2p::testing::ChunkedReader;

Result<Bytes> readBody(Chunks& r) {
  return p2p::testing::resultOf([&] { return readMessageBody(r); });
}

}  // namespace

// What follows a message on the same stream is the relayed connection's
// data: reading takes the message and leaves every later byte in place.
TEST(CircuitStream, ReadsExactlyOneMessage) {
  Bytes frame = *encodeFrame(hopStatus(StatusCode::Ok));
  Bytes stream = frame;
  for (uint8_t b : {0x13, 0x2f, 0x6d}) stream.push_back(b);  // the next protocol's first bytes
  // Chunks of 1 and 3 bytes split the frame, while 4096 offers the trailing bytes together with
  // it, which would expose a reader that takes all it is offered.
  for (size_t chunk : {size_t(1), size_t(3), size_t(4096)}) {
    Chunks r(stream, chunk);
    auto body = readBody(r);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(r.pos, frame.size()) << "chunk " << chunk;
    auto m = decodeHop(*body);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, StatusCode::Ok);
  }
}

TEST(CircuitStream, RefusesBadFramesBeforeReadingThem) {
  struct Case {
    const char* what;
    Bytes stream;
    std::string_view id;
    size_t readAtMost;
  };
  Bytes longBody(4097 + 2, 0);
  // The low seven bits come first: 1 + (0x20 << 7) = 1 + 4096 = 4097.
  longBody[0] = 0x81;  // 4097
  longBody[1] = 0x20;
  // An end before the first byte is a plain end of stream; an end after the prefix has begun is an
  // unexpected one. The oversized length must be refused from its two prefix bytes, with no body
  // byte read.
  const Case cases[] = {
      {"one byte past the largest message", longBody, kErrTooLarge, 2},
      {"a length prefix of more than two bytes", Bytes{0x80, 0x80, 0x01}, kErrTooLarge, 3},
      {"ends inside the prefix", Bytes{0x80}, unexpectedEofError().id, 1},
      {"ends inside the body", Bytes{0x05, 0x08}, unexpectedEofError().id, 2},
      {"nothing at all", Bytes{}, eofError().id, 0},
  };
  for (const auto& c : cases) {
    Chunks r(c.stream, 4096);
    auto body = readBody(r);
    ASSERT_FALSE(body) << c.what;
    EXPECT_EQ(body.error().id, c.id) << c.what << ": " << body.error().message;
    EXPECT_LE(r.pos, c.readAtMost) << c.what;
  }
}
