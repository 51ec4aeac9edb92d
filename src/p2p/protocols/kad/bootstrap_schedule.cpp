#include "p2p/protocols/kad/bootstrap_schedule.h"

#include <algorithm>

namespace p2p::kad {

BootstrapActions BootstrapSchedule::due(RoutingTable& table, TimePoint now) {
  BootstrapActions a;
  bool low = table.size() < kLowWater;
  if (low && haveSeeds_ && (!lastSeedDial_ || now - *lastSeedDial_ >= kSeedRetry)) {
    a.dialSeeds = true;
    lastSeedDial_ = now;
  }
  // Topped up: refresh at once rather than at the next period.
  if (wasLow_ && !low) nextRefresh_ = std::min(nextRefresh_, now);
  wasLow_ = low;
  // A refresh that falls due with an empty table waits for the first peer
  // (the caller asks on every change), not for the clock.
  refreshWaitsForPeers_ = now >= nextRefresh_ && table.size() == 0;
  if (now >= nextRefresh_ && table.size() > 0) {
    a.selfLookup = true;
    a.refreshBuckets = table.bucketsDueForRefresh(now);
    for (unsigned b : a.refreshBuckets) table.markRefreshed(b, now);
    nextRefresh_ = now + kRefreshInterval;
  }
  return a;
}

TimePoint BootstrapSchedule::nextDue() const {
  TimePoint next = refreshWaitsForPeers_ ? TimePoint::max() : nextRefresh_;
  if (wasLow_ && haveSeeds_ && lastSeedDial_) next = std::min(next, *lastSeedDial_ + kSeedRetry);
  return next;
}

}  // namespace p2p::kad
