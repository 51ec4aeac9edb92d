#pragma once
// One AutoNAT message in each direction of a stream.
#include "p2p/base/stream.h"
#include "p2p/protocols/autonat/autonat_frame.h"

namespace p2p::autonat {

// Reads the peer's one message (see FrameReader for the errors); the end
// of the stream before a whole message is an error too.
Task<Result<Message>> readMessage(ByteReader& s, DecodeNotes* notes = nullptr);
Task<Status> writeMessage(ByteWriter& s, const Message& m);

}  // namespace p2p::autonat
