#pragma once
// When the DHT tops its routing table up and refreshes it; no I/O, time
// from the caller. The service asks `due` on every change of the table
// and at `nextDue`, then does what it says.
//
//  - While the table holds fewer than kLowWater peers, connect to the
//    bootstrap peers, at most once per kSeedRetry (a seed that is down must
//    not be dialled in a loop), and at once at start.
//  - A refresh, a lookup of our own ID followed by one lookup per bucket
//    not refreshed for kRefreshInterval, runs at start (once peers are
//    there), after a top-up brought the table back above kLowWater, and
//    every kRefreshInterval.
//  - With no bootstrap peers at all, nothing is dialled: the table fills
//    only from peers that connect to us.
#include <vector>

#include "p2p/protocols/kad/kad_protocol.h"
#include "p2p/protocols/kad/routing_table.h"

namespace p2p::kad {

inline constexpr size_t kLowWater = 10;
inline constexpr Duration kSeedRetry = std::chrono::minutes(1);

struct BootstrapActions {
  bool dialSeeds = false;
  bool selfLookup = false;
  std::vector<unsigned> refreshBuckets;  // look up refreshTarget(bucket) for each
  bool any() const { return dialSeeds || selfLookup || !refreshBuckets.empty(); }
};

class BootstrapSchedule {
 public:
  BootstrapSchedule(bool haveSeeds, TimePoint start) : haveSeeds_(haveSeeds), nextRefresh_(start) {}

  // What to do now; marks the refreshed buckets as refreshed.
  BootstrapActions due(RoutingTable& table, TimePoint now);
  // When to ask again even if the table does not change (never in the
  // past, so a caller sleeping until then does not spin).
  TimePoint nextDue() const;

 private:
  bool haveSeeds_;
  bool wasLow_ = true;
  std::optional<TimePoint> lastSeedDial_;
  TimePoint nextRefresh_;
  bool refreshWaitsForPeers_ = false;
};

}  // namespace p2p::kad
