#pragma once
// Running a negotiation over a byte stream: the coroutine halves of the
// sans-I/O Dialer and Listener, shared by connection upgrades (security,
// muxer) and by streams.
#include <string>

#include "p2p/base/stream.h"
#include "p2p/multistream/dialer.h"
#include "p2p/multistream/listener.h"

namespace p2p::multistream {

// Negotiation text is tiny; a peer that sends this much without agreeing
// is not negotiating.
inline constexpr size_t kMaxNegotiationBytes = 16 * 1024;

struct Agreement {
  std::string protocol;
  Bytes leftover;  // what followed the negotiation: the protocol's first bytes
  Bytes unsent;    // the agreeing answer, when the caller sends it itself
};

// Reads the listener's answers to the proposals of `dialer`, which the
// caller has started, and writes its further proposals. Fails with the
// dialer's error (id kErrNotSupported when every proposal was refused),
// the stream's error, or unexpected EOF.
Task<Result<Agreement>> readAnswers(ByteStream& s, Dialer& dialer);

// Answers the proposals read from `s`; `pending` (our header) goes out with
// the first answer. With `deferLastAnswer` the agreeing answer is returned
// in `unsent` so that it can share a packet with what follows it.
Task<Result<Agreement>> answerProposals(ByteStream& s, Listener& listener, Bytes pending, bool deferLastAnswer);

}  // namespace p2p::multistream
