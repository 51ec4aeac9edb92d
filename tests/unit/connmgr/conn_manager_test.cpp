/*
 * Feeds ConnectionManager hand-built connection lists and fixed times and checks which ids it
 * picks to close, so no sockets or real waiting are involved. selectToClose decides from the list,
 * the time passed in, and the tags and protections stored in the manager; trim makes the same
 * choice but also keeps a silence period between calls. Tags and protections are held per peer,
 * not per connection, so each test builds its own manager.
 */
#include "p2p/net/connmgr/conn_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/crypto/keys.h"

using namespace p2p;
using namespace p2p::connmgr;
using namespace std::chrono_literals;

namespace {

PeerId freshPeer() {
  auto k = crypto::PrivateKey::generateEd25519();
  EXPECT_TRUE(k);
  return k->peerId();
}

// A fixed instant well after the clock's epoch, so the hours subtracted below stay positive and
// results do not depend on when the tests run.
const Clock::time_point kT0 = Clock::time_point{} + 1000h;

// `n` connections to distinct peers, all past their grace period at kT0,
// opened a second apart (id i opened i seconds before the others' start).
std::vector<ConnectionInfo> oldConnections(size_t n) {
  std::vector<ConnectionInfo> out;
  for (size_t i = 0; i < n; ++i) {
    // Ids start at 1, so conns[i] has id i + 1, and later ids are newer. With the default 60s
    // grace period these count as old while n stays below about 3540.
    out.push_back({uint64_t(i + 1), freshPeer(), kT0 - 1h + std::chrono::seconds(i), Direction::Outbound, 1});
  }
  return out;
}

// For tests that care which ids are chosen but not in what order.
std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(ConnManagerOptions, RefusesInconsistentSettings) {
  ConnectionManager cm;
  EXPECT_EQ(cm.options().lowWater, 16u);
  EXPECT_EQ(cm.options().highWater, 32u);
  EXPECT_EQ(cm.options().gracePeriod, 60s);
  EXPECT_EQ(cm.options().silencePeriod, 10s);

  EXPECT_FALSE(cm.setWaterMarks(10, 5));
  EXPECT_FALSE(cm.setGracePeriod(-1s));
  EXPECT_FALSE(cm.setSilencePeriod(-1ms));
  EXPECT_FALSE(cm.setOptions({.lowWater = 3, .highWater = 2}));
  EXPECT_EQ(cm.options().lowWater, 16u) << "a refused change leaves the options as they were";
  EXPECT_EQ(cm.options().gracePeriod, 60s);

  // Equal marks and a zero grace period are the edges of what is accepted.
  EXPECT_TRUE(cm.setWaterMarks(4, 4));
  EXPECT_TRUE(cm.setGracePeriod(0s));
  EXPECT_EQ(cm.options().highWater, 4u);
  EXPECT_EQ(cm.options().gracePeriod, 0s);
}

TEST(ConnManagerTrim, ClosesDownToLowWaterOnlyAboveHighWater) {
  ConnectionManager cm;
  struct Case {
    size_t connections, closed;
  };
  // With the default marks of 16 and 32, exactly 32 is not above the high mark and closes nothing.
  // One more closes down to the low mark: 33 - 16 = 17, and 40 - 16 = 24.
  const Case cases[] = {{0, 0}, {16, 0}, {32, 0}, {33, 17}, {40, 24}};
  for (const auto& c : cases) {
    auto conns = oldConnections(c.connections);
    EXPECT_EQ(cm.selectToClose(conns, kT0).size(), c.closed) << c.connections;
  }
}

TEST(ConnManagerTrim, ClosesTheLeastValuableFirst) {
  ConnectionManager cm;
  ASSERT_TRUE(cm.setWaterMarks(2, 4));
  auto conns = oldConnections(5);
  ASSERT_TRUE(cm.tagPeer(conns[0].peer, "dht", 10));
  ASSERT_TRUE(cm.tagPeer(conns[1].peer, "dht", 5));
  ASSERT_TRUE(cm.tagPeer(conns[1].peer, "pubsub", 20));  // 25 in all
  ASSERT_TRUE(cm.tagPeer(conns[2].peer, "bad", -3));
  // 4 and 5 have value 0: of those, the one with more streams stays longer.
  conns[3].streams = 4;
  auto closed = cm.selectToClose(conns, kT0);
  // Five connections and a low mark of 2 ask for 3 closures. Ids 1 to 5 have values 10, 25, -3, 0
  // and 0, so 3 goes first, then 5 with one stream, then 4 with four.
  EXPECT_EQ(closed, (std::vector<uint64_t>{3, 5, 4}));
  EXPECT_EQ(cm.peerValue(conns[1].peer), 25);
}

TEST(ConnManagerTrim, BreaksTiesByStreamsThenDirectionThenAge) {
  ConnectionManager cm;
  ASSERT_TRUE(cm.setWaterMarks(0, 0));
  PeerId p = freshPeer();
  std::vector<ConnectionInfo> conns = {
      {1, p, kT0 - 2h, Direction::Outbound, 0},
      {2, p, kT0 - 1h, Direction::Outbound, 0},  // newer than 1
      {3, p, kT0 - 3h, Direction::Inbound, 0},   // inbound before outbound
      {4, p, kT0 - 3h, Direction::Inbound, 2},   // streams first of all
  };
  // All four share one untagged peer, so value cannot decide. Id 4 goes last for its streams,
  // inbound 3 goes first although it is older than the outbound pair, and of that pair the newer 2
  // goes before 1.
  EXPECT_EQ(cm.selectToClose(conns, kT0), (std::vector<uint64_t>{3, 2, 1, 4}));
}

TEST(ConnManagerTrim, SparesYoungConnectionsAndProtectedPeers) {
  ConnectionManager cm;
  ASSERT_TRUE(cm.setWaterMarks(1, 2));
  auto conns = oldConnections(6);
  conns[0].openedAt = kT0 - 59s;  // within grace
  conns[1].openedAt = kT0 - 60s;  // just out of it
  conns[2].openedAt = kT0 + 5s;   // from a clock ahead of ours: young
  ASSERT_TRUE(cm.protect(conns[3].peer, "relay"));
  ASSERT_TRUE(cm.protect(conns[4].peer, "relay"));
  ASSERT_TRUE(cm.protect(conns[4].peer, "bootstrap"));
  // Ids 1 and 3 are young, 4 and 5 protected. They still count towards the total of 6 that is held
  // against the high mark of 2; otherwise the two left would not exceed it.
  EXPECT_EQ(sorted(cm.selectToClose(conns, kT0)), (std::vector<uint64_t>{2, 6}))
      << "wanted 5 closed, only 2 may be";

  // The result tells whether any protection remains on the peer, not whether the tag was found.
  EXPECT_TRUE(cm.unprotect(conns[4].peer, "relay")) << "still protected by bootstrap";
  EXPECT_FALSE(cm.unprotect(conns[3].peer, "relay"));
  EXPECT_FALSE(cm.isProtected(conns[3].peer));
  EXPECT_TRUE(cm.isProtected(conns[4].peer, "bootstrap"));
  EXPECT_FALSE(cm.isProtected(conns[4].peer, "relay"));
  EXPECT_EQ(sorted(cm.selectToClose(conns, kT0)), (std::vector<uint64_t>{2, 4, 6}));
}

TEST(ConnManagerTrim, TrimsAtMostOncePerSilencePeriod) {
  ConnectionManager cm;
  auto many = oldConnections(40);
  auto few = oldConnections(10);
  EXPECT_TRUE(cm.trim(few, kT0).empty());
  EXPECT_EQ(cm.trim(many, kT0 + 1s).size(), 24u) << "a call with nothing to do does not start the silence";
  // The trim at kT0 + 1s starts 10s of silence. Only 9s have passed here; at kT0 + 11s exactly 10s
  // have, which is enough.
  EXPECT_TRUE(cm.trim(many, kT0 + 10s).empty());
  EXPECT_EQ(cm.selectToClose(many, kT0 + 10s).size(), 24u) << "selecting ignores the silence";
  EXPECT_EQ(cm.trim(many, kT0 + 11s).size(), 24u);
}

TEST(ConnManagerTags, ReplaceRemoveAndStayBounded) {
  ConnectionManager cm;
  PeerId p = freshPeer();
  ASSERT_TRUE(cm.tagPeer(p, "a", 5));
  ASSERT_TRUE(cm.tagPeer(p, "a", 7));  // replaces
  ASSERT_TRUE(cm.tagPeer(p, "b", INT64_MAX));
  EXPECT_EQ(cm.tagValue(p, "a"), 7);
  EXPECT_EQ(cm.peerValue(p), INT64_MAX) << "saturates instead of wrapping";
  cm.untagPeer(p, "b");
  // The clamped sum must not be what is stored: taking INT64_MAX off it would leave 0 instead of
  // 7.
  EXPECT_EQ(cm.peerValue(p), 7);
  EXPECT_EQ(cm.tagValue(p, "b"), std::nullopt);

  EXPECT_FALSE(cm.tagPeer(p, "", 1));
  EXPECT_FALSE(cm.tagPeer(p, std::string(kMaxTagLength + 1, 't'), 1));
  EXPECT_FALSE(cm.tagPeer(PeerId(), "a", 1));
  // Tag "a" already holds one slot, so counting from 1 fills the peer exactly to kMaxTagsPerPeer.
  for (size_t i = 1; i < kMaxTagsPerPeer; ++i) ASSERT_TRUE(cm.tagPeer(p, "t" + std::to_string(i), 0));
  EXPECT_FALSE(cm.tagPeer(p, "one-too-many", 1));
  EXPECT_TRUE(cm.tagPeer(p, "a", 8)) << "changing an existing tag is always fine";

  cm.forgetPeer(p);
  EXPECT_EQ(cm.peerValue(p), 0);
  EXPECT_EQ(cm.tagValue(p, "a"), std::nullopt);
}
