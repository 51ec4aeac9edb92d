#pragma once
// Unsigned varints as multiformats use them: 7 bits a byte, low bits first,
// at most 9 bytes (63 bits), and only the shortest encoding of each value.
#include <cstddef>
#include <cstdint>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::varint {

inline constexpr size_t kMaxBytes = 9;
inline constexpr uint64_t kMaxValue = (uint64_t{1} << 63) - 1;

// Errors by identity, so that framing code can wait for more input on
// truncatedError() and drop the peer on the others.
Error truncatedError();    // the input ends inside the varint
Error notMinimalError();   // a longer encoding than the value needs
Error overflowError();     // more than 9 bytes / 63 bits

struct Decoded {
  uint64_t value = 0;
  size_t size = 0;  // bytes used
};

// Reads the varint at the front of `in`.
Result<Decoded> decode(BytesView in);

// Reads the varint at the front of `in` and drops it from `in`.
Result<uint64_t> take(BytesView& in);

// `value` must be at most kMaxValue (checked by assert; larger values are
// a programming error, never outside data).
size_t encodedSize(uint64_t value);
void append(Bytes& out, uint64_t value);
Bytes encode(uint64_t value);

}  // namespace p2p::varint
