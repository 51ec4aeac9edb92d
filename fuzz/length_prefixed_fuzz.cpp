// One varint-length frame read two ways from a peer's bytes: off a stream
// (the first input byte picks the limits and how many bytes each read hands
// out) and fed to the assembler in pieces of that size. Both must agree on
// the body or the kind of error, keep to the limit, and take no byte past
// the frame.
#include <cstdlib>
#include <optional>

#include "p2p/base/length_prefixed.h"
#include "support/stream_input.h"

using namespace p2p;

using fuzz::require;

namespace {

constexpr std::string_view kMalformed = "fuzz.malformed", kTooLarge = "fuzz.too_large";
constexpr MessageRules kRules[] = {
    {"short prefix", kMalformed, kTooLarge, 4096, 3},
    {"long prefix", kMalformed, kTooLarge, 64 * 1024, 10},
    {"empty only", kMalformed, kTooLarge, 0, 1},
    {"tiny", kMalformed, kTooLarge, 200, 10},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const MessageRules& rules = kRules[data[0] & 3];
  const size_t chunk = size_t(data[0] >> 2) + 1;
  const BytesView stream(data + 1, size - 1);

  fuzz::MemoryReader reader(stream, chunk);
  std::optional<Result<Bytes>> read;
  fuzz::runCoroutine([&]() -> Task<void> { read.emplace(co_await readLengthPrefixed(reader, rules)); });
  require(read.has_value());

  FrameAssembler frame(rules);
  std::optional<Error> failed;
  size_t taken = 0;
  for (size_t at = 0; at < stream.size() && !frame.complete() && !failed; at += chunk) {
    auto n = frame.take(stream.subspan(at, std::min(chunk, stream.size() - at)));
    if (!n) {
      failed = n.error();
      break;
    }
    require(*n <= chunk);
    taken += *n;
  }

  if (*read) {
    require((*read)->size() <= rules.maxSize);
    require(frame.complete() && !failed);
    require(BytesView(**read).size() == frame.body().size() &&
            std::equal(frame.body().begin(), frame.body().end(), (*read)->begin()));
    require(reader.consumed == taken);
  } else if (read->error().id == kMalformed || read->error().id == kTooLarge) {
    require(failed && failed->id == read->error().id);
  } else {
    // The stream ended inside the frame (or before it): no whole frame.
    require(!frame.complete() && !failed && reader.consumed == stream.size());
  }
  return 0;
}
