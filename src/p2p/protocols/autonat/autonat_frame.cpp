/*
 * Passes chunks to the assembler until one frame is whole, then decodes it. done_ is set before
 * decoding, so a malformed message finishes the reader too.
 */
#include "p2p/protocols/autonat/autonat_frame.h"

namespace p2p::autonat {

Result<std::optional<Message>> FrameReader::feed(BytesView chunk) {
  if (done_) return std::optional<Message>();
  auto taken = frame_.take(chunk);
  if (!taken) {
    done_ = true;
    return fail(taken.error());
  }
  if (!frame_.complete()) return std::optional<Message>();
  done_ = true;
  auto m = decode(frame_.body(), &notes_);
  frame_.reset();
  if (!m) return fail(m.error());
  return std::optional<Message>(std::move(*m));
}

}  // namespace p2p::autonat
