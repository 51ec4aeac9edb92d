/*
 * Checks the routing table through its two inputs, answered and unresponsive, which report that a
 * peer replied or failed at a given time. A full bucket doesn't evict on its own: answered names a
 * peer to probe and holds the newcomer as a candidate, and the next report about the probed peer
 * decides between them. Further tests cover the closest-peer search, bucket refresh and its
 * targets, and the match of the protocol ID.
 */
#include "p2p/protocols/kad/routing_table.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "kad_support.h"
#include "p2p/protocols/kad/refresh_target.h"

using namespace p2p;
using namespace p2p::kad;
using namespace std::chrono_literals;
using kadtest::kT0;
using kadtest::peer;

namespace {

class RoutingTableTest : public ::testing::Test {
 protected:
  PeerId self = peer(0);
  RoutingTable table{self};

  // The next `n` test peers, from `from` on, that fall into `bucket`.
  std::vector<PeerId> peersInBucket(unsigned bucket, size_t n, uint32_t from = 1) {
    // Peers come out in ascending number, so the same call gives the same list each time.
    std::vector<PeerId> out;
    for (uint32_t i = from; out.size() < n; ++i) {
      PeerId p = peer(i);
      if (table.bucketOf(kadId(p)) == bucket) out.push_back(p);
    }
    return out;
  }
};

}  // namespace

TEST_F(RoutingTableTest, PlacesPeersByCommonPrefixWithUs) {
  for (uint32_t i = 1; i <= 300; ++i) {
    PeerId p = peer(i);
    auto r = table.answered(p, kT0);
    unsigned b = table.bucketOf(kadId(p));
    // The bucket number is the count of leading bits the two hashed IDs share, so a higher number
    // means a closer peer.
    EXPECT_EQ(b, commonPrefixLength(kadId(self), kadId(p)));
    EXPECT_TRUE(r.outcome == RoutingTable::Outcome::Added || r.outcome == RoutingTable::Outcome::Pending);
  }
  // About half of all peers share no leading bit with us: bucket 0 is full,
  // the deep buckets hold everyone that reached them.
  EXPECT_EQ(table.bucketLength(0), kBucketSize);
  size_t total = 0;
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_LE(table.bucketLength(b), kBucketSize);
    total += table.bucketLength(b);
  }
  // A pending candidate counts neither in its bucket nor in the total.
  EXPECT_EQ(total, table.size());
  EXPECT_EQ(table.answered(self, kT0).outcome, RoutingTable::Outcome::Ignored);
  EXPECT_FALSE(table.contains(self));
}

TEST_F(RoutingTableTest, FullBucketProbesItsLeastRecentlySeenPeer) {
  // Enough to fill the bucket, plus two newcomers that compete for one place.
  auto peers = peersInBucket(0, kBucketSize + 2);
  for (size_t i = 0; i < kBucketSize; ++i) {
    // One second apart, so that the order of last contact is clear and exactly one peer is the
    // oldest.
    ASSERT_EQ(table.answered(peers[i], kT0 + std::chrono::seconds(i)).outcome, RoutingTable::Outcome::Added);
  }
  // peers[0] was seen last long ago; it answers again, so peers[1] is now the oldest.
  EXPECT_EQ(table.answered(peers[0], kT0 + 1min).outcome, RoutingTable::Outcome::Refreshed);

  auto r = table.answered(peers[kBucketSize], kT0 + 2min);
  EXPECT_EQ(r.outcome, RoutingTable::Outcome::Pending);
  ASSERT_TRUE(r.probe);
  // Had the refresh above not moved peers[0] to the back, it would be named here instead.
  EXPECT_EQ(*r.probe, peers[1]);
  EXPECT_FALSE(table.contains(peers[kBucketSize]));
  // While the probe runs, another newcomer replaces the candidate; no second probe.
  auto again = table.answered(peers[kBucketSize + 1], kT0 + 2min);
  EXPECT_EQ(again.outcome, RoutingTable::Outcome::Pending);
  // There is one candidate and one probe per bucket at a time. The second newcomer overwrites the
  // first, which is why peers[kBucketSize] never gets in.
  EXPECT_FALSE(again.probe);

  // The probed peer fails: the latest candidate takes its place.
  EXPECT_TRUE(table.unresponsive(peers[1], kT0 + 3min));
  EXPECT_FALSE(table.contains(peers[1]));
  EXPECT_TRUE(table.contains(peers[kBucketSize + 1]));
  EXPECT_FALSE(table.contains(peers[kBucketSize]));
  // One peer left and one came in, so the bucket is full again.
  EXPECT_EQ(table.bucketLength(0), kBucketSize);
}

TEST_F(RoutingTableTest, ProbedPeerThatAnswersKeepsItsPlace) {
  auto peers = peersInBucket(0, kBucketSize + 1);
  for (size_t i = 0; i < kBucketSize; ++i) (void)table.answered(peers[i], kT0);
  auto r = table.answered(peers[kBucketSize], kT0 + 1s);
  ASSERT_TRUE(r.probe);
  // The answer to a probe arrives as an ordinary answered call; it refreshes the peer and drops
  // the waiting candidate.
  EXPECT_EQ(table.answered(*r.probe, kT0 + 2s).outcome, RoutingTable::Outcome::Refreshed);
  EXPECT_TRUE(table.contains(*r.probe));
  EXPECT_FALSE(table.contains(peers[kBucketSize]));
  // The candidate is gone: a later failure elsewhere in the bucket frees a
  // place without filling it.
  EXPECT_TRUE(table.unresponsive(peers[5], kT0 + 3s));
  // A candidate that had lingered would have been moved in here and the length would still be
  // kBucketSize.
  EXPECT_EQ(table.bucketLength(0), kBucketSize - 1);
  EXPECT_FALSE(table.contains(peers[kBucketSize]));
}

TEST_F(RoutingTableTest, PeerThatStopsAnsweringLeaves) {
  PeerId p = peer(1);
  (void)table.answered(p, kT0);
  EXPECT_TRUE(table.contains(p));
  EXPECT_TRUE(table.unresponsive(p, kT0 + 1s));
  EXPECT_FALSE(table.contains(p));
  EXPECT_EQ(table.size(), 0u);
  // False tells the caller that the peer was not in the table, so reporting a failure twice does
  // no harm.
  EXPECT_FALSE(table.unresponsive(p, kT0 + 2s));
}

TEST_F(RoutingTableTest, ClosestMatchesAFullSort) {
  std::vector<PeerId> inTable;
  for (uint32_t i = 1; i <= 400; ++i) {
    // Pending peers are left out of the reference list, because closest searches only those that
    // are really in the table.
    if (table.answered(peer(i), kT0).outcome == RoutingTable::Outcome::Added) inTable.push_back(peer(i));
  }
  for (uint32_t t = 0; t < 20; ++t) {
    KadId target = kadId(toBytes("target " + std::to_string(t)));
    auto want = inTable;
    // Sorting every peer by distance to the target is slow but plainly right, which makes it the
    // yardstick for the search by buckets.
    std::sort(want.begin(), want.end(),
              [&](const PeerId& a, const PeerId& b) { return closerTo(target, kadId(a), kadId(b)); });
    want.resize(kBucketSize);
    auto got = table.closest(target, kBucketSize);
    ASSERT_EQ(got.size(), kBucketSize);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, want[i]) << "target " << t << " rank " << i;
  }
  // Asking for more than there are returns the whole table.
  EXPECT_EQ(table.closest(kadId(self), 1000).size(), table.size());
}

TEST_F(RoutingTableTest, BucketsFallDueForRefreshOnTheInjectedClock) {
  auto b0 = peersInBucket(0, 1);
  auto b1 = peersInBucket(1, 1);
  (void)table.answered(b0[0], kT0);
  (void)table.answered(b1[0], kT0 + 5min);
  EXPECT_TRUE(table.bucketsDueForRefresh(kT0 + kRefreshInterval - 1s).empty());
  // A bucket is due at exactly kRefreshInterval after its last activity. Bucket 1 was touched five
  // minutes later and isn't due yet, and buckets that never had a peer are not listed.
  EXPECT_EQ(table.bucketsDueForRefresh(kT0 + kRefreshInterval), std::vector<unsigned>{0});
  table.markRefreshed(0, kT0 + kRefreshInterval);
  // Bucket 0 was marked five minutes before this moment, so its interval has restarted and only
  // bucket 1 is left.
  EXPECT_EQ(table.bucketsDueForRefresh(kT0 + 5min + kRefreshInterval), std::vector<unsigned>{1});
}

TEST(KadProtocol, OnlyOurExactProtocolIdCounts) {
  struct Case {
    std::vector<std::string> protocols;
    bool ours;
  };
  // The whole string has to match: another network, another version or a trailing slash is a
  // different protocol. One match anywhere in the list is enough, as in the first case.
  const Case cases[] = {
      {{"/ipfs/id/1.0.0", "/qiv/mainnet-v1/kad/1.0.0"}, true},
      {{"/ipfs/kad/1.0.0"}, false},
      {{"/qiv/testnet-v1/kad/1.0.0"}, false},
      {{"/qiv/mainnet-v1/kad/1.0.0/"}, false},
      {{"/qiv/mainnet-v1/kad/1.0.1"}, false},
      {{"/qiv/mainnet-v1"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(announcesOurDht(c.protocols), c.ours) << ::testing::PrintToString(c.protocols);
}

TEST_F(RoutingTableTest, RefreshTargetsLandInTheirBucket) {
  Bytes seed = toBytes("fresh random bytes");
  for (unsigned bucket = 0; bucket < 12; ++bucket) {
    auto target = refreshTarget(table.self(), bucket, seed);
    ASSERT_TRUE(target) << bucket;
    // The target is hashed before it is placed, so it can't simply be written down with the right
    // prefix; the hash has to share exactly `bucket` leading bits with ours.
    EXPECT_EQ(table.bucketOf(kadId(*target)), bucket);
    EXPECT_FALSE(target->empty());
  }
  // Another seed, another target.
  EXPECT_NE(refreshTarget(table.self(), 3, seed), refreshTarget(table.self(), 3, toBytes("other bytes")));
  // kMaxRefreshedBucket is the first bucket that gets no target; the caller receives an empty
  // result.
  EXPECT_FALSE(refreshTarget(table.self(), kMaxRefreshedBucket, seed));
}
