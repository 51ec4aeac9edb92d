// Read over an in-memory stream. The first input byte picks the frame use
// (its maximum) and how many bytes each read hands out; the rest is the
// stream. Checks that Read returns exactly one frame's body or a known
// error, and never reads past the frame.
#include <cstdlib>
#include <optional>

#include "wire/frame.h"
#include "support/stream_input.h"

using fuzz::MemoryReader;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr uint32_t maxes[] = {qiv::wire::maxChainReadRequest, qiv::wire::maxPoolRequest,
                                       qiv::wire::maxPoolResponse, qiv::wire::maxChainReadResponse};
  const uint32_t max = maxes[data[0] & 3];
  const size_t chunk = size_t(data[0] >> 2) + 1;  // 1 to 64
  const p2p::BytesView stream(data + 1, size - 1);

  MemoryReader reader(stream, chunk);
  std::optional<p2p::Result<p2p::Bytes>> out;
  fuzz::runCoroutine([&]() -> p2p::Task<void> { out.emplace(co_await qiv::wire::Read(reader, max)); });
  require(out.has_value());

  const size_t announced = stream.size() >= 4 ? size_t(stream[0]) << 24 | size_t(stream[1]) << 16 |
                                                    size_t(stream[2]) << 8 | size_t(stream[3])
                                              : 0;
  if (*out) {
    const p2p::Bytes& body = **out;
    require(body.size() == announced && announced >= 1 && announced <= max);
    require(reader.consumed == 4 + body.size());
    require(std::equal(body.begin(), body.end(), stream.begin() + 4));
    return 0;
  }
  const p2p::Error& e = out->error();
  if (e == qiv::wire::invalidFrameLengthError()) {
    require(stream.size() >= 4 && (announced == 0 || announced > max) && reader.consumed == 4);
  } else {
    require(e == p2p::eofError() || e == p2p::unexpectedEofError());
    // The stream ran dry before the frame was whole.
    require(reader.consumed == stream.size() && (stream.size() < 4 || stream.size() < 4 + announced));
  }
  return 0;
}
