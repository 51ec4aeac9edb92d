#pragma once
// A stream over fixed bytes for reader tests: each read hands out at most
// `chunk` bytes, and `pos` shows how far the reader went. resultOf() runs
// one coroutine on a loop of its own and gives back what it returned.
#include <algorithm>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/base/stream.h"

namespace p2p::testing {

class ChunkedReader : public ByteReader {
 public:
  ChunkedReader(Bytes data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos});
    std::copy_n(data_.begin() + pos, n, buf.begin());
    pos += n;
    co_return n;
  }
  size_t pos = 0;

 private:
  Bytes data_;
  size_t chunk_;
};

template <class Make>
auto resultOf(Make make) {
  using T = typename decltype(make())::value_type;
  std::optional<T> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> Task<void> { out.emplace(co_await make()); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace p2p::testing
