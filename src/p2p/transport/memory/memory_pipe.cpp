/*
 * Joins two connection ends through a pair of shared byte queues, each end reading from one and
 * writing to the other. A reader that finds its queue empty sleeps on a timer set to the far
 * future, and a write or a close cancels that timer to wake it. Closing either end closes both
 * queues, yet bytes already queued are still read before the end shows. Nothing locks, so both
 * ends must run on one executor without overlapping.
 */
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/transport/memory/memory_transport.h"

namespace p2p::memory {
namespace {

namespace asio = boost::asio;

// One direction of a pipe. Bounded by what the writer's peer window lets
// through (Yamux's windows), so no limit of its own.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  std::deque<uint8_t> bytes;
  bool closed = false;
  asio::steady_timer wake;  // cancelled when bytes arrive or on close
};

class PipeEnd final : public RawConn {
 public:
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out, Multiaddr local, Multiaddr remote)
      : in_(std::move(in)), out_(std::move(out)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~PipeEnd() override { close(); }

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    // Its own reference: the PipeEnd may be destroyed while this waits, and its close() then wakes
    // a coroutine that must no longer touch `this`.
    auto in = in_;
    while (in->bytes.empty() && !in->closed) {
      in->wake.expires_at(Clock::time_point::max());
      co_await in->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Empty after the loop means closed: 0 reports the end.
    if (in->bytes.empty()) co_return size_t(0);
    // With 10 bytes queued and room for 4, 4 go out and 6 stay for the next read.
    size_t n = std::min(buf.size(), in->bytes.size());
    std::copy_n(in->bytes.begin(), n, buf.begin());
    in->bytes.erase(in->bytes.begin(), in->bytes.begin() + ptrdiff_t(n));
    co_return n;
  }

  Task<Result<size_t>> writeSome(BytesView data) override {
    if (out_->closed) co_return fail("memory pipe closed");
    out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
    out_->wake.cancel();
    co_return data.size();
  }

  void close() override {
    for (auto* d : {in_.get(), out_.get()}) {
      d->closed = true;
      d->wake.cancel();
    }
  }
  const Multiaddr& localAddr() const override { return local_; }
  const Multiaddr& remoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Direction> in_, out_;
  Multiaddr local_, remote_;
};

}  // namespace

std::pair<std::unique_ptr<RawConn>, std::unique_ptr<RawConn>> makePipe(asio::any_io_executor ex, const Multiaddr& aAddr,
                                                                       const Multiaddr& bAddr) {
  // `ab` carries bytes from the first end to the second, `ba` the other way.
  auto ab = std::make_shared<Direction>(ex), ba = std::make_shared<Direction>(ex);
  return {std::make_unique<PipeEnd>(ba, ab, aAddr, bAddr), std::make_unique<PipeEnd>(ab, ba, bAddr, aAddr)};
}

}  // namespace p2p::memory
