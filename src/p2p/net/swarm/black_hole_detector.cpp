/*
 * Derives the detector's state afresh from the sliding window of outcomes and its success count,
 * so no stored state can go stale.
 */
#include "p2p/net/swarm/black_hole_detector.h"

namespace p2p::swarm {

BlackHoleDetector::State BlackHoleDetector::state() const {
  if (successes_ >= minSuccesses_) return State::Allowed;
  if (outcomes_.size() < window_) return State::Probing;
  return State::Blocked;
}

bool BlackHoleDetector::allowDial() {
  if (state() != State::Blocked) return true;
  // With a window of 100, blocked requests 1 to 99 are refused and the 100th passes.
  return ++blockedRequests_ % window_ == 0;
}

void BlackHoleDetector::record(bool success) {
  if (success && state() == State::Blocked) {
    outcomes_.clear();
    successes_ = 0;
    blockedRequests_ = 0;
  }
  outcomes_.push_back(success);
  if (success) ++successes_;
  if (outcomes_.size() > window_) {
    if (outcomes_.front()) --successes_;
    outcomes_.pop_front();
  }
  if (state() != State::Blocked) blockedRequests_ = 0;
}

}  // namespace p2p::swarm
