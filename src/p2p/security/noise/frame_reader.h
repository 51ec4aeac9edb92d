#pragma once
// Splits a byte stream into Noise messages, each preceded by its length as
// a 16-bit big-endian integer. Holds at most one incomplete message
// (2 + 65535 bytes); complete messages already in the input are handed out
// in place, without copying.
#include <cstdint>
#include <optional>

#include "p2p/base/bytes.h"

namespace p2p::noise {

inline constexpr size_t kMaxMessage = 65535;  // the largest 16-bit length
inline constexpr size_t kLengthPrefix = 2;

class FrameReader {
 public:
  // Takes bytes from the front of `in` up to the end of the next message and
  // returns that message's body, or nothing once `in` is used up without
  // completing one. The view points into `in` or into this reader, and is
  // valid until the next call.
  std::optional<BytesView> next(BytesView& in);
  // Bytes of an incomplete message held from earlier calls.
  size_t buffered() const { return partial_.size(); }

 private:
  Bytes partial_;  // length prefix and body so far; never above 2 + 65535
  bool handedOut_ = false;
};

// Appends the 2-byte prefix for a message of `len` (at most kMaxMessage) bytes.
inline void appendLengthPrefix(Bytes& out, size_t len) {
  out.push_back(uint8_t(len >> 8));
  out.push_back(uint8_t(len));
}

}  // namespace p2p::noise
