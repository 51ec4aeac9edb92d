#include "p2p/protocols/circuitv2/circuit_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace p2p;
using namespace p2p::circuitv2;

namespace {

// Hands out its bytes `chunk` at a time.
class Chunks : public ByteReader {
 public:
  Chunks(Bytes data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos});
    std::copy_n(data_.begin() + pos, n, buf.begin());
    pos += n;
    co_return n;
  }
  size_t pos = 0;

 private:
  Bytes data_;
  size_t chunk_;
};

Result<Bytes> readBody(Chunks& r) {
  std::optional<Result<Bytes>> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> Task<void> { out.emplace(co_await readMessageBody(r)); }, boost::asio::detached);
  io.run();
  return *out;
}

}  // namespace

// What follows a message on the same stream is the relayed connection's
// data: reading takes the message and leaves every later byte in place.
TEST(CircuitStream, ReadsExactlyOneMessage) {
  Bytes frame = *encodeFrame(hopStatus(StatusCode::Ok));
  Bytes stream = frame;
  for (uint8_t b : {0x13, 0x2f, 0x6d}) stream.push_back(b);  // the next protocol's first bytes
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
  longBody[0] = 0x81;  // 4097
  longBody[1] = 0x20;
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
