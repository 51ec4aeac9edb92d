/*
 * Tracks one stream's credit: onReceived spends it, and onConsumed gathers what was read until
 * enough is due to return.
 */
#include "p2p/mux/yamux/receive_window.h"

#include <algorithm>

namespace p2p::yamux {

bool ReceiveWindow::onReceived(uint32_t n) {
  if (n > credit_) return false;
  credit_ -= n;
  unconsumed_ += n;
  return true;
}

Result<uint32_t> ReceiveWindow::onConsumed(uint64_t n, TimePoint now, std::optional<Duration> rtt,
                                           uint32_t growthAllowance) {
  if (n > unconsumed_)
    return fail("consumed " + std::to_string(n) + " bytes but only " +
                std::to_string(unconsumed_) + " were received");
  unconsumed_ -= n;
  returnable_ += n;
  if (returnable_ < window_ / 2) return uint32_t{0};

  if (rtt && now - epoch_ < 2 * *rtt) {
    uint32_t growth = std::min(window_, growthAllowance);
    window_ += growth;
    // Growth is granted as credit too, which keeps the invariant: a 256 KiB window, half consumed
    // and doubled, announces 384 KiB.
    returnable_ += growth;
  }
  epoch_ = now;
  auto delta = static_cast<uint32_t>(returnable_);
  credit_ += delta;
  returnable_ = 0;
  return delta;
}

}  // namespace p2p::yamux
