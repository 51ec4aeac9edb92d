#include "p2p/protocols/kad/kad_stream.h"

namespace p2p::kad {

Task<Result<Message>> readMessage(ByteReader& r, DecodeNotes* notes) {
  // The length, one byte at a time: reading more could swallow the start
  // of a message that follows on the same stream.
  uint64_t length = 0;
  for (unsigned shift = 0, i = 0;; shift += 7, ++i) {
    uint8_t b = 0;
    auto st = co_await readFull(r, std::span(&b, 1));
    if (!st) {
      if (i == 0) co_return st.error();
      co_return unexpectedEofError();
    }
    if (i == 9 && b > 1) co_return fail(Error(kErrMalformed, "kad: message length overflows"));
    length |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
    if (i == 9) co_return fail(Error(kErrMalformed, "kad: message length overflows"));
  }
  if (length > kMaxMessageSize)
    co_return fail(Error(kErrTooLarge, "kad: message of " + std::to_string(length) + " bytes exceeds the limit of " +
                                           std::to_string(kMaxMessageSize)));
  Bytes body(length);
  if (length > 0) {
    auto st = co_await readFull(r, body);
    if (!st) co_return st.error() == eofError() ? unexpectedEofError() : st.error();
  }
  co_return decode(body, notes);
}

Task<Status> writeMessage(ByteWriter& w, const Message& m) {
  auto frame = encodeFrame(m);
  if (!frame) co_return frame.error();
  co_return co_await writeAll(w, *frame);
}

}  // namespace p2p::kad
