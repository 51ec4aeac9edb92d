#pragma once
// A wake-up signal for one waiting coroutine, with an optional deadline.
// Include only in .cpp files (Asio timers).
//
// The waiter re-checks its condition in a loop around wait(); notify()
// when nobody waits is a no-op, which is safe because everything runs on
// one executor and the condition is checked before every wait.
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"

namespace p2p {

class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  // False when the deadline passed before a notification came.
  Task<bool> wait(std::optional<Clock::time_point> deadline = std::nullopt) {
    timer_.expires_at(deadline.value_or(Clock::time_point::max()));
    auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return bool(ec);  // cancelled by notify(): woken
  }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace p2p
