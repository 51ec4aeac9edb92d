// A QUIC stream's send buffer: ngtcp2 points into it until the peer
// acknowledges, so bytes once written never move, whatever comes after
// them; what is acknowledged is freed, down to nothing on a quiet stream.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "p2p/transport/quic/stream_state.h"

namespace p2p::quic {
namespace {

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

size_t reserved(const StreamState& s) {
  size_t total = 0;
  for (const auto& c : s.chunks) total += c.capacity();
  return total;
}

TEST(StreamSendBuffer, WrittenBytesStayWhereTheyWereHandedOut) {
  boost::asio::io_context io;
  StreamState s(0, Direction::Outbound, io.get_executor());
  s.append(filled(300, 1));
  const uint8_t* first = s.chunks.front().data();
  // Writes that fill the first chunk, spill over and grow the buffer
  // well past one full chunk.
  for (size_t n : {3000, 5000, 70000, 200000}) s.append(filled(n, 2));
  EXPECT_EQ(s.chunks.front().data(), first);
  EXPECT_EQ(s.chunks.front()[0], 1);
  EXPECT_EQ(s.buffered(), 278300u);
  size_t total = 0;
  for (const auto& c : s.chunks) {
    EXPECT_LE(c.size(), c.capacity());
    EXPECT_LE(c.capacity(), StreamState::kChunkSize);
    total += c.size();
  }
  EXPECT_EQ(total, 278300u);
}

TEST(StreamSendBuffer, ARequestReservesLittleAndNothingOnceAcknowledged) {
  boost::asio::io_context io;
  StreamState s(0, Direction::Outbound, io.get_executor());
  s.append(filled(200, 7));
  EXPECT_LE(reserved(s), StreamState::kMinChunkSize);
  s.sentOffset = s.writeOffset;
  s.acknowledge(100);  // in part: the chunk is still needed
  EXPECT_EQ(s.chunks.size(), 1u);
  s.acknowledge(200);
  EXPECT_TRUE(s.chunks.empty());
  EXPECT_EQ(s.buffered(), 0u);
  // The stream goes on after a quiet spell: offsets carry on from there.
  s.append(filled(50, 8));
  EXPECT_EQ(s.chunksBase, 200u);
  EXPECT_EQ(s.buffered(), 50u);
  ASSERT_EQ(s.chunks.size(), 1u);
  EXPECT_EQ(s.chunks.front()[0], 8);
}

}  // namespace
}  // namespace p2p::quic
