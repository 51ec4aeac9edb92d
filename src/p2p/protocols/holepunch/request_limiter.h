#pragma once
// How often a peer may ask us to punch. Each request makes us dial every
// address it names, so a peer that keeps asking would turn us into a
// dialling engine: per peer one exchange at a time and a few per window,
// and a bound on exchanges at once over all peers. No I/O; the caller
// gives the time.
#include <cstddef>
#include <deque>
#include <unordered_map>

#include "p2p/base/context.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::holepunch {

struct RequestLimits {
  // Two whole upgrades of kMaxAttempts exchanges each.
  size_t perPeer = 6;
  Clock::duration window = std::chrono::minutes(2);
  size_t concurrent = 16;
  // Peers remembered; when full, a new peer is refused until old entries
  // age out (a flood of identities cannot grow the table).
  size_t peersTracked = 1024;
};

class RequestLimiter {
 public:
  explicit RequestLimiter(RequestLimits limits = {}) : limits_(limits) {}

  // Whether an exchange from `peer` may start at `now`; counts it if so.
  // Every admitted exchange is ended with finish().
  bool admit(const PeerId& peer, Clock::time_point now);
  void finish(const PeerId& peer);

  size_t running() const { return running_; }
  size_t peersTracked() const { return peers_.size(); }

 private:
  struct PeerHistory {
    std::deque<Clock::time_point> starts;
    bool active = false;
  };
  void forgetOld(PeerHistory& h, Clock::time_point now) const;

  RequestLimits limits_;
  size_t running_ = 0;
  std::unordered_map<PeerId, PeerHistory> peers_;
};

}  // namespace p2p::holepunch
