#pragma once
// What the stream fuzz targets share: the input as a stream whose reads
// hand out at most `chunk` bytes each (so one input exercises a reader
// with pieces of every size; `consumed` shows how far it went), a check
// that aborts, and running one coroutine to its end.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/base/stream.h"

namespace fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

class MemoryReader : public p2p::ByteReader {
 public:
  MemoryReader(p2p::BytesView data, size_t chunk) : data_(data), chunk_(chunk) {}
  p2p::Task<p2p::Result<size_t>> readSome(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), chunk_, data_.size() - consumed});
    std::copy_n(data_.begin() + consumed, n, buf.begin());
    consumed += n;
    co_return n;
  }
  size_t consumed = 0;

 private:
  p2p::BytesView data_;
  size_t chunk_;
};

// Runs `body` (a coroutine function) on a loop of its own until it ends;
// an exception out of it is a finding.
template <class Body>
void runCoroutine(Body body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(body), [](std::exception_ptr e) { require(!e); });
  io.run();
}

}  // namespace fuzz
