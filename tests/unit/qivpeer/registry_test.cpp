#include "qivpeer/registry.h"

#include <gtest/gtest.h>

#include "../host/host_fixture.h"
#include "qivpeer/relay_candidates.h"
#include "test_ids.h"

using namespace std::chrono_literals;
using qiv::testing::peerIdNumber;

namespace {

// A registry on a clock the test moves by hand.
class RegistryTest : public ::testing::Test {
 protected:
  p2p::Clock::time_point now = p2p::Clock::time_point{} + 1000h;
  qiv::Registry registry{[this] { return now; }};

  void fill(uint8_t first, size_t count) {
    for (size_t i = 0; i < count; ++i) registry.record(peerIdNumber(uint8_t(first + i)));
  }
  size_t size() {
    std::lock_guard lock(registry.mu);
    return registry.verified.size();
  }
  p2p::Clock::time_point recordedAt(uint8_t n) {
    std::lock_guard lock(registry.mu);
    return registry.verified.at(peerIdNumber(n));
  }
};

}  // namespace

TEST_F(RegistryTest, FreshStrictlyLessThanNinetySeconds) {
  struct Case {
    p2p::Clock::duration age;
    bool fresh;
  };
  const Case cases[] = {{0s, true}, {89s, true}, {90s - 1ns, true}, {90s, false}, {91s, false}, {1h, false}};
  for (const auto& c : cases) {
    auto start = now;
    registry.record(peerIdNumber(1));
    now += c.age;
    EXPECT_EQ(registry.verifiedRecently(peerIdNumber(1)), c.fresh) << c.age.count();
    auto ids = registry.freshIds();
    EXPECT_EQ(ids.size(), c.fresh ? 1u : 0u) << c.age.count();
    // Reading never purges: the stale entry is still held.
    EXPECT_EQ(size(), 1u);
    now = start + 2h;  // the next case starts with the old entry long purged
  }
}

TEST_F(RegistryTest, UnknownPeerIsNotFreshAndNotInserted) {
  registry.record(peerIdNumber(1));
  EXPECT_FALSE(registry.verifiedRecently(peerIdNumber(2)));
  EXPECT_EQ(size(), 1u);
}

TEST_F(RegistryTest, FullRegistryRefusesNewPeersAndRefreshesKnownOnes) {
  fill(1, qiv::maxVerifiedPeers);
  ASSERT_EQ(size(), 32u);

  registry.record(peerIdNumber(100));
  EXPECT_EQ(size(), 32u);
  EXPECT_FALSE(registry.verifiedRecently(peerIdNumber(100)));

  now += 60s;
  registry.record(peerIdNumber(5));
  EXPECT_EQ(recordedAt(5), now);
  now += 60s;  // the others are 120 s old now, peer 5 only 60 s
  EXPECT_TRUE(registry.verifiedRecently(peerIdNumber(5)));
  EXPECT_FALSE(registry.verifiedRecently(peerIdNumber(6)));
}

// The purge inside record() drops entries older than 90 s; one exactly 90 s
// old is stale but still takes its place.
TEST_F(RegistryTest, PurgeMakesRoomOnlyPastNinetySeconds) {
  struct Case {
    p2p::Clock::duration oldestAge;
    bool newcomerAdmitted;
  };
  const Case cases[] = {{90s, false}, {90s + 1ns, true}, {91s, true}};
  for (const auto& c : cases) {
    qiv::Registry r([this] { return now; });
    auto start = now;
    r.record(peerIdNumber(1));
    now += 10s;
    for (uint8_t i = 2; i <= 32; ++i) r.record(peerIdNumber(i));
    now = start + c.oldestAge;
    r.record(peerIdNumber(200));
    EXPECT_EQ(r.verifiedRecently(peerIdNumber(200)), c.newcomerAdmitted) << c.oldestAge.count();
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.verified.size(), 32u);
    EXPECT_EQ(r.verified.contains(peerIdNumber(1)), !c.newcomerAdmitted);
  }
}

TEST_F(RegistryTest, FreshIdsLeaveOutStaleEntries) {
  registry.record(peerIdNumber(1));
  now += 50s;
  registry.record(peerIdNumber(2));
  now += 45s;  // peer 1: 95 s, peer 2: 45 s
  registry.record(peerIdNumber(3));
  auto ids = registry.freshIds();
  std::sort(ids.begin(), ids.end());
  std::vector<p2p::PeerId> want{peerIdNumber(2), peerIdNumber(3)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

// remember offers the peer to the relay candidates and records it, whether
// or not the candidates take it.
TEST(Remember, OffersToCandidatesThenRecords) {
  boost::asio::io_context io;
  auto host = p2p::testing::makeHost(io, {"/noise"});
  ASSERT_TRUE(host);
  qiv::Registry registry;
  qiv::RelayCandidates candidates;
  auto remember = qiv::makeRemember(candidates, *host, registry);

  auto relay = peerIdNumber(1), plain = peerIdNumber(2);
  auto& store = host->peerStore();
  const std::vector<std::string> hop{std::string(qiv::relayHopProtocol)};
  ASSERT_TRUE(store.setProtocols(relay, hop));
  const std::vector<p2p::Multiaddr> addrs{*p2p::Multiaddr::parse("/ip4/1.2.3.4/tcp/4001")};
  ASSERT_TRUE(store.addAddrs(relay, addrs, 10min));
  ASSERT_TRUE(store.addAddrs(plain, addrs, 10min));

  remember(relay);
  remember(plain);
  EXPECT_TRUE(registry.verifiedRecently(relay));
  EXPECT_TRUE(registry.verifiedRecently(plain));
  EXPECT_EQ(candidates.size(), 1u);
  host->close();
}
