#include "p2p/protocols/kad/kad_stream.h"

#include "p2p/base/length_prefixed.h"

namespace p2p::kad {

Task<Result<Message>> readMessage(ByteReader& r, DecodeNotes* notes) {
  // The prefix is read a byte at a time: reading more could swallow the
  // start of a message that follows on the same stream.
  auto body = co_await readLengthPrefixed(r, kMessageRules);
  if (!body) co_return body.error();
  co_return decode(*body, notes);
}

Task<Status> writeMessage(ByteWriter& w, const Message& m) {
  auto frame = encodeFrame(m);
  if (!frame) co_return frame.error();
  co_return co_await writeAll(w, *frame);
}

}  // namespace p2p::kad
