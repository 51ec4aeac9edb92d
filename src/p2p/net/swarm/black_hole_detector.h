#pragma once
// Tells whether dials of one kind (over UDP, over IPv6) are likely to
// work from this machine, from the outcomes of the last dials of that
// kind. A network that silently drops all UDP or all IPv6 would otherwise
// cost a full dial timeout on every such address.
//
//   Probing: too few outcomes to tell, and fewer than `minSuccesses` of
//            them succeeded; dials go ahead and are counted.
//   Allowed: at least `minSuccesses` of the last `window` dials worked.
//   Blocked: `window` outcomes, fewer than `minSuccesses` successes; only
//            one request in `window` is let through, as a probe.
// A success while blocked means the network changed: the history starts
// over.
#include <cstddef>
#include <deque>

namespace p2p::swarm {

class BlackHoleDetector {
 public:
  enum class State { Probing, Allowed, Blocked };

  explicit BlackHoleDetector(size_t window = 100, size_t minSuccesses = 5)
      : window_(window), minSuccesses_(minSuccesses) {}

  // Asks whether one dial may go ahead; in Blocked, every `window`-th
  // request does, as a probe.
  bool allowDial();
  // The outcome of a dial that went ahead.
  void record(bool success);
  State state() const;

 private:
  const size_t window_, minSuccesses_;
  std::deque<bool> outcomes_;  // at most window_ entries
  size_t successes_ = 0;
  size_t blockedRequests_ = 0;
};

}  // namespace p2p::swarm
