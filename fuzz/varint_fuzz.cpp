// Varints: decoding never reads past its input, and what decodes is the
// unique shortest encoding of its value.
#include <algorithm>
#include <cstdlib>

#include "p2p/multiformats/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::BytesView in(data, size);
  auto d = p2p::varint::decode(in);
  if (!d) return 0;
  if (d->size == 0 || d->size > size || d->size > p2p::varint::kMaxBytes || d->value > p2p::varint::kMaxValue) {
    std::abort();
  }
  p2p::Bytes again = p2p::varint::encode(d->value);
  if (again.size() != d->size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
