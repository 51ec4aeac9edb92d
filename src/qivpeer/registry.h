#pragma once
// Peers that recently proved they belong to this chain: the time of each
// one's last successful health check, on the monotonic clock. Fresh means
// less than 90 seconds old; exactly 90 seconds is stale.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::host {
class Host;
}

namespace qiv {

class RelayCandidates;

inline constexpr auto freshnessWindow = std::chrono::seconds(90);
inline constexpr size_t maxVerifiedPeers = 32;

class Registry {
 public:
  using NowFn = std::function<p2p::Clock::time_point()>;
  explicit Registry(NowFn now = &p2p::Clock::now) : now_(std::move(now)) {}

  // Whether a peer recorded at `at` is fresh at `now`.
  static bool isFresh(p2p::Clock::time_point at, p2p::Clock::time_point now) { return now - at < freshnessWindow; }

  // Records `id` as verified now: purges entries older than 90 s, then
  // refreshes or inserts (a new peer is refused while 32 remain).
  void record(const p2p::PeerId& id);
  bool verifiedRecently(const p2p::PeerId& id) const;
  // The fresh peers, in the map's order.
  std::vector<p2p::PeerId> freshIds() const;

  p2p::Clock::time_point now() const { return now_(); }

  // The lock and the map, for readers that walk them (status documents).
  // Hold `mu` for every access to `verified`.
  mutable std::mutex mu;
  std::unordered_map<p2p::PeerId, p2p::Clock::time_point> verified;

 private:
  NowFn now_;
};

// remember: offers the peer to the relay candidates (outside the registry
// lock), then records it.
using RememberFn = std::function<void(const p2p::PeerId&)>;
RememberFn makeRemember(RelayCandidates& candidates, p2p::host::Host& host, Registry& registry);

}  // namespace qiv
