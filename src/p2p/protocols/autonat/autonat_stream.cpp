/*
 * Moves single AutoNAT messages over a byte stream: the reader feeds chunks of up to 1024 bytes to
 * a FrameReader until it yields a message, and the writer encodes the whole frame before sending
 * anything.
 */
#include "p2p/protocols/autonat/autonat_stream.h"

namespace p2p::autonat {

Task<Result<Message>> readMessage(ByteReader& s, DecodeNotes* notes) {
  FrameReader reader;
  uint8_t buf[1024];
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return unexpectedEofError().wrap("autonat");
    auto m = reader.feed(BytesView(buf, *n));
    if (!m) co_return m.error();
    if (*m) {
      if (notes) *notes = reader.notes();
      co_return std::move(**m);
    }
  }
}

Task<Status> writeMessage(ByteWriter& s, const Message& m) {
  auto frame = encodeFrame(m);
  if (!frame) co_return frame.error();
  co_return co_await writeAll(s, *frame);
}

}  // namespace p2p::autonat
