#include "p2p/protocols/circuitv2/service/circuit_splice.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace p2p::circuitv2 {
namespace {

struct Shared {
  CircuitAllowance allowance;
  bool limitReached = false;
  bool failed = false;
};

// One direction until its end of stream, an error, or the allowance.
Task<uint64_t> forward(Stream& from, Stream& to, Shared& shared, CircuitAllowance::Direction d, size_t bufferSize) {
  Bytes buf(bufferSize);
  uint64_t total = 0;
  for (;;) {
    if (shared.failed) co_return total;
    auto n = co_await from.readSome(buf);
    if (!n || shared.failed) break;
    if (*n == 0) {
      // The sender is done: the receiver reads end of stream; the other
      // direction goes on.
      (void)co_await to.closeWrite();
      co_return total;
    }
    uint64_t allowed = shared.allowance.take(d, *n);
    if (allowed > 0) {
      if (auto st = co_await writeAll(to, BytesView(buf).first(size_t(allowed))); !st) break;
      total += allowed;
    }
    if (allowed < *n) {
      shared.limitReached = true;
      break;
    }
  }
  // Whatever ended this direction ends the circuit: both streams reset
  // wake the other direction out of its read or write.
  if (!shared.failed) {
    shared.failed = true;
    from.reset();
    to.reset();
  }
  co_return total;
}

}  // namespace

Task<SpliceResult> spliceCircuit(std::shared_ptr<Stream> initiator, std::shared_ptr<Stream> target,
                                 CircuitAllowance allowance, size_t bufferSize) {
  using namespace boost::asio::experimental::awaitable_operators;
  Shared shared{allowance};
  // The time limit as a deadline on every read and write of both streams.
  initiator->setDeadline(allowance.deadline());
  target->setDeadline(allowance.deadline());
  auto [toTarget, toInitiator] =
      co_await (forward(*initiator, *target, shared, CircuitAllowance::kToTarget, bufferSize) &&
                forward(*target, *initiator, shared, CircuitAllowance::kToInitiator, bufferSize));
  if (!shared.failed) {
    (void)co_await initiator->close();
    (void)co_await target->close();
  } else if (Clock::now() >= allowance.deadline()) {
    shared.limitReached = true;
  }
  co_return SpliceResult{toTarget, toInitiator, shared.limitReached};
}

}  // namespace p2p::circuitv2
