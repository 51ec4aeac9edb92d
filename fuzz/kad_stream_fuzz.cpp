// A peer's bytes on a DHT stream, read message after message as the
// service reads them: the first input byte picks how many bytes each read
// hands out. Every message keeps to the size limit, every read takes at
// least one byte, and nothing is read past the input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "p2p/protocols/kad/kad_stream.h"

using namespace p2p;
using namespace p2p::kad;

namespace {

class MemoryReader : public ByteReader {
 public:
  MemoryReader(BytesView data, size_t chunk) : data_(data), chunk_(chunk) {}
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), chunk_, data_.size() - consumed});
    std::copy_n(data_.begin() + consumed, n, buf.begin());
    consumed += n;
    co_return n;
  }
  size_t consumed = 0;

 private:
  BytesView data_;
  size_t chunk_;
};

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BytesView stream(data + 1, size - 1);
  MemoryReader reader(stream, size_t(data[0] >> 2) + 1);
  bool finished = false;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (int i = 0; i < 64; ++i) {
          const size_t before = reader.consumed;
          auto m = co_await readMessage(reader);
          if (!m) break;
          require(reader.consumed > before);
          require(reader.consumed - before <= kMaxMessageSize + 10);
        }
        finished = true;
      },
      [](std::exception_ptr e) { require(!e); });
  io.run();
  require(finished);
  require(reader.consumed <= stream.size());
  return 0;
}
