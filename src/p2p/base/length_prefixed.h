#pragma once
// Messages framed by an unsigned varint length, as most libp2p protocols
// send their protobuf: the prefix is refused as soon as it announces more
// than the protocol's limit (MessageRules), before any of the body is
// buffered, so a peer's claim costs a few bytes of reading, not a buffer.
#include <optional>

#include "p2p/base/bytes.h"
#include "p2p/base/message_rules.h"
#include "p2p/base/result.h"
#include "p2p/base/stream.h"

namespace p2p {

// A length prefix taken one byte at a time.
class LengthPrefix {
 public:
  explicit LengthPrefix(const MessageRules& rules) : rules_(&rules) {}
  // The body's length once `b` ends the prefix, nothing while it goes on,
  // or the error: rules.tooLarge() past the limit or past the longest
  // prefix under ten bytes, rules.malformed() past a varint's ten bytes.
  Result<std::optional<size_t>> push(uint8_t b);
  size_t size() const { return size_; }

 private:
  const MessageRules* rules_;
  uint64_t value_ = 0;
  size_t size_ = 0;
};

// One frame assembled from chunks of any size, for readers that do not
// do the reading themselves. Holds at most one body.
class FrameAssembler {
 public:
  explicit FrameAssembler(const MessageRules& rules) : rules_(&rules), prefix_(rules) {}
  // Takes from the front of `in` what belongs to the current frame, never
  // more, and says how many bytes that was; an error ends the frame.
  Result<size_t> take(BytesView in);
  bool complete() const { return length_ && body_.size() == *length_; }
  // The whole body, once complete().
  BytesView body() const { return body_; }
  // Nothing of a frame taken yet.
  bool empty() const { return prefix_.size() == 0; }
  // Ready for the next frame.
  void reset();

 private:
  const MessageRules* rules_;
  LengthPrefix prefix_;
  std::optional<size_t> length_;
  Bytes body_;
};

// One frame's body read off `r`, never a byte past it (what follows may
// be another protocol's data): the prefix a byte at a time, then exactly
// the body. The stream's own error, eofError() when it ends before the
// first byte, unexpectedEofError() when it ends inside the frame, or a
// LengthPrefix error.
Task<Result<Bytes>> readLengthPrefixed(ByteReader& r, const MessageRules& rules);

// `body` behind its length; rules.tooLarge() past the limit.
Result<Bytes> frameMessage(BytesView body, const MessageRules& rules);

}  // namespace p2p
