#pragma once
// Hop and stop messages on a stream. A message is read byte-exactly: the
// varint length one byte at a time, then the body, never a byte further,
// because what follows a CONNECT's answer on the same stream is the relayed
// connection's own data.
#include "p2p/base/stream.h"
#include "p2p/protocols/circuitv2/circuit_message.h"

namespace p2p::circuitv2 {

// The body of one length-prefixed message: kErrTooLarge past
// kMaxMessageSize (before reading it), kErrMalformed for a bad prefix,
// the stream's own error (eofError() before the first byte) otherwise.
Task<Result<Bytes>> readMessageBody(ByteReader& r);

Task<Result<HopMessage>> readHop(ByteReader& r, DecodeNotes* notes = nullptr);
Task<Result<StopMessage>> readStop(ByteReader& r, DecodeNotes* notes = nullptr);
Task<Status> writeHop(ByteWriter& w, const HopMessage& m);
Task<Status> writeStop(ByteWriter& w, const StopMessage& m);

// A STATUS-only answer, as sent with a refusal.
HopMessage hopStatus(StatusCode code);
StopMessage stopStatus(StatusCode code);

// A StatusCode's name for error texts ("NO_RESERVATION", or the number).
std::string statusName(StatusCode code);

}  // namespace p2p::circuitv2
