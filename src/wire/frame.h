#pragma once
// Frames of the node's stream protocols: a 4-byte big-endian body length,
// then the body. Each protocol message is one frame; a length of 0 or above
// the largest body its use allows is invalid.
#include <cstdint>

#include "p2p/base/stream.h"

namespace qiv::wire {

// Largest body of each frame use.
inline constexpr uint32_t maxChainReadRequest = 128;         // a request path
inline constexpr uint32_t maxChainReadResponse = 1'100'000;  // a JSON document
inline constexpr uint32_t maxPoolRequest = 2'048;            // a JSON document
inline constexpr uint32_t maxPoolResponse = 100'000;         // a JSON document

// "invalid frame length": a header announcing 0 bytes or more than the
// use's maximum, or a body to write that is empty or too long.
p2p::Error invalidFrameLengthError();

// Reads one frame and nothing after it. Errors:
//   invalidFrameLengthError()  header announces 0 or more than `max` bytes;
//                              the stream is left right after the header
//   p2p::eofError()            the stream ended before the first byte of the
//                              header, or before the first byte of the body
//   p2p::unexpectedEofError()  it ended inside the header or the body
//   anything else              the stream's own error, unchanged
// The body's memory is claimed only after the length passed the check, so
// `max` bounds what a peer can make the node allocate. On error no body is
// returned; closing or resetting the stream is the caller's decision.
p2p::Task<p2p::Result<p2p::Bytes>> Read(p2p::ByteReader& r, uint32_t max);

// Writes one frame in exactly two write calls, the header and then the body,
// so a stream that keeps message boundaries sees them. Errors:
//   invalidFrameLengthError()  `b` is empty or longer than `max`; nothing is written
//   p2p::shortWriteError()     a write call accepted fewer bytes than given
//   anything else              the stream's own error, unchanged
p2p::Task<p2p::Status> Write(p2p::ByteWriter& w, p2p::BytesView b, uint32_t max);

}  // namespace qiv::wire
