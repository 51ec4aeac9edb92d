#include "p2p/protocols/kad/bootstrap_schedule.h"

#include <gtest/gtest.h>

#include "kad_support.h"

using namespace p2p;
using namespace p2p::kad;
using namespace std::chrono_literals;
using kadtest::kT0;
using kadtest::peer;

TEST(BootstrapSchedule, TopsUpFromSeedsWhileLowThenRefreshes) {
  RoutingTable table(peer(0));
  BootstrapSchedule s(true, kT0);
  auto first = s.due(table, kT0);
  EXPECT_TRUE(first.dialSeeds);
  EXPECT_FALSE(first.selfLookup);  // nobody to ask yet
  // Still low: seeds again only after the retry pause.
  EXPECT_FALSE(s.due(table, kT0 + 30s).dialSeeds);
  EXPECT_EQ(s.nextDue(), kT0 + kSeedRetry);
  EXPECT_TRUE(s.due(table, kT0 + kSeedRetry).dialSeeds);

  // The seeds connected and answered: the table is topped up, a refresh runs at once.
  for (uint32_t i = 1; i <= kLowWater; ++i) (void)table.answered(peer(i), kT0 + 61s);
  auto up = s.due(table, kT0 + 62s);
  EXPECT_FALSE(up.dialSeeds);
  EXPECT_TRUE(up.selfLookup);
  EXPECT_TRUE(up.refreshBuckets.empty());  // buckets filled just now count as fresh
  EXPECT_FALSE(s.due(table, kT0 + 63s).any());
  EXPECT_EQ(s.nextDue(), kT0 + 62s + kRefreshInterval);

  // Ten minutes on: the self lookup and every bucket not refreshed since.
  auto periodic = s.due(table, kT0 + 62s + kRefreshInterval);
  EXPECT_TRUE(periodic.selfLookup);
  EXPECT_FALSE(periodic.refreshBuckets.empty());
  EXPECT_TRUE(table.bucketsDueForRefresh(kT0 + 62s + kRefreshInterval).empty());

  // Peers left: low again, back to the seeds.
  for (uint32_t i = 1; i <= kLowWater; ++i) (void)table.unresponsive(peer(i), kT0 + 20min);
  EXPECT_TRUE(s.due(table, kT0 + 20min).dialSeeds);
}

TEST(BootstrapSchedule, WithoutSeedsNothingIsDialled) {
  RoutingTable table(peer(0));
  BootstrapSchedule s(false, kT0);
  for (auto t : {0min, 1min, 10min, 30min}) {
    EXPECT_FALSE(s.due(table, kT0 + t).any());
    EXPECT_EQ(s.nextDue(), TimePoint::max());  // only a peer arriving changes anything
  }
  // A peer that connected to us and answered gives the refresh something to ask.
  (void)table.answered(peer(1), kT0 + 31min);
  auto a = s.due(table, kT0 + 31min);
  EXPECT_FALSE(a.dialSeeds);
  EXPECT_TRUE(a.selfLookup);
}
