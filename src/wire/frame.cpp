/*
 * Moves whole messages over a byte stream. Read takes the header, checks the length it announces
 * and only then fills a body of that size; Write checks the body first, then sends header and body
 * through writeOnce. Neither keeps state between calls, so after an error partway the stream may
 * stand in the middle of a frame.
 */
#include "wire/frame.h"

#include <array>

namespace qiv::wire {

using p2p::Bytes;
using p2p::Result;
using p2p::Status;
using p2p::Task;

p2p::Error invalidFrameLengthError() { return p2p::Error("wire.invalid_frame_length", "invalid frame length"); }

Task<Result<Bytes>> Read(p2p::ByteReader& r, uint32_t max) {
  std::array<uint8_t, 4> header{};
  if (auto s = co_await p2p::readFull(r, header); !s) co_return s.error();
  // Header bytes 00 00 01 00 give 256. Each shifted byte is widened first, since shifting a
  // promoted int by 24 could reach its sign bit.
  const uint32_t length = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | header[3];
  if (length == 0 || length > max) co_return invalidFrameLengthError();
  Bytes body(length);
  if (auto s = co_await p2p::readFull(r, body); !s) co_return s.error();
  co_return body;
}

// One write call; unlike writeAll it does not go on after a partial write,
// because the frame's two writes must stay two.
static Task<Status> writeOnce(p2p::ByteWriter& w, p2p::BytesView data) {
  auto n = co_await w.writeSome(data);
  if (!n) co_return n.error();
  if (*n < data.size()) co_return p2p::shortWriteError();
  co_return Status{};
}

Task<Status> Write(p2p::ByteWriter& w, p2p::BytesView b, uint32_t max) {
  if (b.empty() || b.size() > max) co_return invalidFrameLengthError();
  // Cannot truncate: the size was just found to be at most `max`, itself 32 bits wide.
  const auto length = uint32_t(b.size());
  const std::array<uint8_t, 4> header{uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                                      uint8_t(length)};
  if (auto s = co_await writeOnce(w, header); !s) co_return s;
  co_return co_await writeOnce(w, b);
}

}  // namespace qiv::wire
