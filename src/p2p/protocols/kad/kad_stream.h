#pragma once
// DHT messages on a stream: an unsigned varint length, then the body. The
// length is read before any body byte is taken, so a peer announcing more
// than kMaxMessageSize costs us ten bytes of reading, not a buffer.
#include "p2p/base/result.h"
#include "p2p/base/stream.h"
#include "p2p/protocols/kad/kad_message.h"

namespace p2p::kad {

// One message. eofError() when the stream ends cleanly before its first
// byte (the peer is done with the stream); kErrTooLarge for a length over
// the limit; kErrMalformed for a broken length or body. The caller resets
// the stream on every error but the clean end.
Task<Result<Message>> readMessage(ByteReader& r, DecodeNotes* notes = nullptr);
Task<Status> writeMessage(ByteWriter& w, const Message& m);

}  // namespace p2p::kad
