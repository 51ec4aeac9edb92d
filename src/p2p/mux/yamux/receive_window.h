#pragma once
// Receive-side flow control of one stream: how much the peer may still
// send, and when to give it more.
//
// Credit goes back to the peer once the application has consumed half the
// window, in one update, so a bulk transfer costs one WindowUpdate per half
// window rather than one per read. The window grows (doubles, up to a
// maximum) when updates come back to back: if half a window is consumed in
// less than two round trips, the sender spends part of every round trip
// waiting for credit, so the window is smaller than the link's
// bandwidth-delay product. (Waiting for "less than one round trip" would
// never fire: credit takes a round trip to be used, so window-bound updates
// are always at least one round trip apart.) go-yamux and rust-yamux grow
// their windows on the same signal.
#include <chrono>
#include <cstdint>
#include <optional>

#include "p2p/base/result.h"

namespace p2p::yamux {

class ReceiveWindow {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  ReceiveWindow(uint32_t initial, TimePoint start) : window_(initial), credit_(initial), epoch_(start) {}

  // The peer sent `n` bytes of data: false when that is more than it was
  // allowed, which is a protocol error.
  bool onReceived(uint32_t n);

  // The application took `n` received bytes. Returns the window delta to
  // announce now, or 0 to wait. `growthAllowance` is how far this window
  // may grow beyond its current size (the caller's budget and maximum);
  // `rtt` is the session's measured round trip, if any.
  Result<uint32_t> onConsumed(uint64_t n, TimePoint now, std::optional<Duration> rtt,
                              uint32_t growthAllowance);

  uint32_t window() const { return window_; }
  uint32_t credit() const { return credit_; }
  uint64_t unconsumed() const { return unconsumed_; }

 private:
  // Invariant: credit_ + unconsumed_ + returnable_ == window_.
  uint32_t window_;
  uint32_t credit_;
  uint64_t unconsumed_ = 0;
  uint64_t returnable_ = 0;  // consumed, not yet given back
  TimePoint epoch_;          // when credit was last given back
};

}  // namespace p2p::yamux
