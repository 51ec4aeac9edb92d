#pragma once
// Taking one AutoNAT message off a stream without doing the reading: the
// caller hands in whatever bytes arrive. Each side of an exchange sends a
// single length-prefixed message, so the reader stops after the first.
// A length prefix past kMaxMessageSize is refused as soon as it is read,
// before any of the body is buffered.
#include <optional>

#include "p2p/base/bytes.h"
#include "p2p/base/length_prefixed.h"
#include "p2p/base/result.h"
#include "p2p/protocols/autonat/autonat_message.h"

namespace p2p::autonat {

class FrameReader {
 public:
  // Takes bytes read from the stream: the message once it is complete,
  // nothing while more is needed, or the error (kErrTooLarge,
  // kErrMalformed) that ends the exchange. Bytes past the first message
  // are ignored, and so is anything fed after a result.
  Result<std::optional<Message>> feed(BytesView chunk);
  // What the message's decoding skipped (see DecodeNotes).
  const DecodeNotes& notes() const { return notes_; }
  bool done() const { return done_; }

 private:
  FrameAssembler frame_{kMessageRules};  // at most kMaxMessageSize
  DecodeNotes notes_;
  bool done_ = false;
};

}  // namespace p2p::autonat
