// A peer's bytes on a DHT stream, read message after message as the
// service reads them: the first input byte picks how many bytes each read
// hands out. Every message keeps to the size limit, every read takes at
// least one byte, and nothing is read past the input.
#include <cstdlib>

#include "p2p/protocols/kad/kad_stream.h"
#include "support/stream_input.h"

using namespace p2p;
using namespace p2p::kad;

using fuzz::MemoryReader;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BytesView stream(data + 1, size - 1);
  MemoryReader reader(stream, size_t(data[0] >> 2) + 1);
  bool finished = false;
  fuzz::runCoroutine([&]() -> Task<void> {
    for (int i = 0; i < 64; ++i) {
      const size_t before = reader.consumed;
      auto m = co_await readMessage(reader);
      if (!m) break;
      require(reader.consumed > before);
      require(reader.consumed - before <= kMaxMessageSize + 10);
    }
    finished = true;
  });
  require(finished);
  require(reader.consumed <= stream.size());
  return 0;
}
