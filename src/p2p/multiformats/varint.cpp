/*
 * Reads and writes unsigned integers as groups of 7 bits, lowest group first, with the top bit of
 * a byte saying that another follows. Reading reports how many bytes it used, which take() relies
 * on to advance the caller's view.
 */
#include "p2p/multiformats/varint.h"

#include <cassert>

namespace p2p::varint {

Error truncatedError() { return Error("varint.truncated", "varint: truncated"); }
Error notMinimalError() { return Error("varint.not-minimal", "varint: not minimally encoded"); }
Error overflowError() { return Error("varint.overflow", "varint: longer than 9 bytes"); }

Result<Decoded> decode(BytesView in) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxBytes; ++i) {
    if (i == in.size()) return truncatedError();
    uint8_t b = in[i];
    // The bytes 0xac 0x02 give 0x2c + (2 << 7) = 44 + 256 = 300. The ninth byte is shifted by 56,
    // so its 7 bits still fit.
    value |= uint64_t(b & 0x7f) << (7 * i);
    if (b & 0x80) continue;
    // A zero final byte after others adds nothing: a shorter form exists.
    if (b == 0 && i > 0) return notMinimalError();
    return Decoded{value, i + 1};
  }
  return overflowError();
}

Result<uint64_t> take(BytesView& in) {
  auto d = decode(in);
  // On failure the caller's view is left where it was.
  if (!d) return d.error();
  in = in.subspan(d->size);
  return d->value;
}

size_t encodedSize(uint64_t value) {
  assert(value <= kMaxValue);
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void append(Bytes& out, uint64_t value) {
  assert(value <= kMaxValue);
  while (value >= 0x80) {
    out.push_back(uint8_t(value) | 0x80);
    value >>= 7;
  }
  out.push_back(uint8_t(value));
}

Bytes encode(uint64_t value) {
  Bytes out;
  append(out, value);
  return out;
}

}  // namespace p2p::varint
