/*
 * Drives a ProviderStore through add, providers and expire and checks the outcome that add reports
 * for each attempt. Time is passed in on each call as an offset from kT0, so lifetimes are tested
 * at their exact edges without waiting. A record is a pair of key and provider, and the tests read
 * the store back three ways: by key through providers, by peer through keysOf, and in total
 * through size. These views have to agree after a refusal, a replacement or a sweep.
 */
#include "p2p/protocols/kad/provider_store.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "kad_support.h"
#include "p2p/multiformats/cid.h"
#include "p2p/multiformats/multihash.h"

using namespace p2p;
using namespace p2p::kad;
using namespace std::chrono_literals;
using kadtest::addr;
using kadtest::kT0;
using kadtest::peer;

namespace {

// The same number gives the same key, so a test can rebuild a key instead of keeping it. Hashing
// makes it a well-formed multihash, which add requires.
Bytes key(uint32_t n) { return multihash::sha2_256(asBytes("content " + std::to_string(n))); }
// The shape add accepts from sender n: a peer that names itself, with one address.
Peer self(uint32_t n) { return Peer{peer(n), {addr(n)}, ConnectionType::NotConnected}; }

}  // namespace

TEST(ProviderStore, KeepsOnlyProvidersThatAreTheSender) {
  ProviderStore store;
  EXPECT_EQ(store.add(key(1), peer(1), self(1), kT0), AddProviderOutcome::Added);
  // The sender is peer(1) in each call and only the named provider changes. A peer without an ID
  // counts as someone else too, so neither refusal leaves a trace in the list read below.
  EXPECT_EQ(store.add(key(1), peer(1), self(2), kT0), AddProviderOutcome::NotTheSender);
  EXPECT_EQ(store.add(key(1), peer(1), Peer{}, kT0), AddProviderOutcome::NotTheSender);
  auto got = store.providers(key(1), kT0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, peer(1));
  EXPECT_EQ(got[0].addrs, std::vector<Multiaddr>{addr(1)});
}

TEST(ProviderStore, KeysAreMultihashesOrTheMultihashOfACid) {
  ProviderStore store;
  Bytes mh = key(1);
  // The CID wraps the same multihash behind a version and a codec, so its bytes differ from mh
  // although both stand for one record.
  Bytes cid = Cid::v1(multicodec::kRaw, mh)->bytes();
  EXPECT_EQ(store.add(cid, peer(1), self(1), kT0), AddProviderOutcome::Added);
  // Asked for by the bare multihash, as other DHTs send it, it is the same record.
  EXPECT_EQ(store.providers(mh, kT0).size(), 1u);
  // Renewed rather than Added shows that the CID was reduced to its multihash before it was
  // stored.
  EXPECT_EQ(store.add(mh, peer(1), self(1), kT0), AddProviderOutcome::Renewed);
  // An empty key, text that is no multihash, and a key one byte over the size limit. The last one
  // has to be refused for its length or its form, whichever is checked first.
  for (const Bytes& bad : {Bytes{}, toBytes("not a key"), Bytes(kMaxKeySize + 1, 0x12)}) {
    EXPECT_EQ(store.add(bad, peer(1), self(1), kT0), AddProviderOutcome::BadKey);
  }
  EXPECT_EQ(store.size(), 1u);
}

TEST(ProviderStore, RecordsAndTheirAddressesExpireOnTheInjectedClock) {
  ProviderLimits limits;
  ProviderStore store(limits);
  ASSERT_EQ(store.add(key(1), peer(1), self(1), kT0), AddProviderOutcome::Added);
  // Past the address lifetime the record is still served, without addresses.
  auto later = store.providers(key(1), kT0 + limits.addressLifetime);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(later[0].addrs.empty());
  // The lifetime ends exactly at recordLifetime: one second earlier the record is served, at that
  // instant it is gone, even though expire has not been called.
  EXPECT_EQ(store.providers(key(1), kT0 + limits.recordLifetime - 1s).size(), 1u);
  EXPECT_TRUE(store.providers(key(1), kT0 + limits.recordLifetime).empty());
  // Renewing restarts both lifetimes.
  ASSERT_EQ(store.add(key(2), peer(2), self(2), kT0), AddProviderOutcome::Added);
  ASSERT_EQ(store.add(key(2), peer(2), self(2), kT0 + 40h), AddProviderOutcome::Renewed);
  auto renewed = store.providers(key(2), kT0 + 50h);
  ASSERT_EQ(renewed.size(), 1u);
  // key(1) is exactly recordLifetime old here and goes. key(2) was renewed at 40h, so its age is
  // 40 hours less and it stays.
  store.expire(kT0 + limits.recordLifetime);
  EXPECT_EQ(store.size(), 1u);  // key(1) swept, key(2) renewed
  EXPECT_EQ(store.keysOf(peer(1)), 0u);
}

TEST(ProviderStore, AFloodFromOnePeerStaysBounded) {
  ProviderLimits limits;
  limits.perProvider = 50;
  ProviderStore store(limits);
  size_t added = 0;
  // Every key is new, so a renewal can't blur the count: keys 0 to 49 are added and the other 9950
  // are refused.
  for (uint32_t k = 0; k < 10000; ++k) {
    auto o = store.add(key(k), peer(1), self(1), kT0);
    if (o == AddProviderOutcome::Added) ++added;
    else EXPECT_EQ(o, AddProviderOutcome::ProviderFull);
  }
  EXPECT_EQ(added, 50u);
  EXPECT_EQ(store.size(), 50u);
  // The count per provider must match the records held, since the perProvider limit is judged by
  // peer and not by key.
  EXPECT_EQ(store.keysOf(peer(1)), 50u);
  // Other peers are not crowded out by it.
  EXPECT_EQ(store.add(key(9999), peer(2), self(2), kT0), AddProviderOutcome::Added);
  // Its records expire like any other, and it may provide again.
  store.expire(kT0 + limits.recordLifetime);
  // The sweep has to lower this count along with the records. If it stayed at 50, the peer could
  // never provide again.
  EXPECT_EQ(store.keysOf(peer(1)), 0u);
  EXPECT_EQ(store.add(key(1), peer(1), self(1), kT0 + limits.recordLifetime), AddProviderOutcome::Added);
}

// A key with more providers than one answer holds: successive windows
// hand out every one of them, each once per round.
TEST(ProviderStore, SuccessiveWindowsHandOutEveryProvider) {
  ProviderStore store;
  for (uint32_t p = 1; p <= 50; ++p) ASSERT_EQ(store.add(key(1), peer(p), self(p), kT0), AddProviderOutcome::Added);
  std::map<PeerId, int> seen;
  // Three windows of 20 start at 0, 20 and 40 over 50 providers. The last has only 10 left before
  // the end, so it wraps round and repeats the first 10.
  for (size_t from = 0; from < 60; from += 20) {
    auto window = store.providers(key(1), kT0, 20, from);
    // A full window at 40 as well is what proves the wrap; without it that window would hold 10.
    ASSERT_EQ(window.size(), 20u);
    for (auto& p : window) ++seen[p.id];
  }
  EXPECT_EQ(seen.size(), 50u);
  // 60 places for 50 providers means ten are seen twice and none three times.
  for (auto& [id, n] : seen) EXPECT_LE(n, 2);
}

TEST(ProviderStore, BoundsPerKeyAndOverall) {
  ProviderLimits limits;
  // The limits are set so that each is met alone: one key with 5 providers is full while the store
  // still has 7 places.
  limits.perKey = 5;
  limits.total = 12;
  ProviderStore store(limits);
  for (uint32_t p = 1; p <= 5; ++p) ASSERT_EQ(store.add(key(1), peer(p), self(p), kT0), AddProviderOutcome::Added);
  EXPECT_EQ(store.add(key(1), peer(6), self(6), kT0), AddProviderOutcome::KeyFull);
  EXPECT_EQ(store.providers(key(1), kT0, 3).size(), 3u);  // the caller's limit too
  // Seven more records, each with its own key and peer, bring 5 up to the total of 12 without
  // touching the other limits.
  for (uint32_t p = 10; p < 17; ++p) ASSERT_EQ(store.add(key(p), peer(p), self(p), kT0), AddProviderOutcome::Added);
  EXPECT_EQ(store.add(key(50), peer(50), self(50), kT0), AddProviderOutcome::StoreFull);
  EXPECT_EQ(store.size(), 12u);
  // Once records expire there is room again.
  EXPECT_EQ(store.add(key(50), peer(50), self(50), kT0 + limits.recordLifetime), AddProviderOutcome::Added);
  // No expire call was made, so the add itself cleared the 12 outdated records before it judged
  // the room; only the newcomer is left.
  EXPECT_EQ(store.size(), 1u);
}

// A full key takes a newcomer only in place of a record that its provider
// stopped renewing; fresh records are never pushed out.
TEST(ProviderStore, AFullKeyGivesUpOnlyAStaleRecord) {
  ProviderLimits limits;
  limits.perKey = 3;
  struct Case {
    const char* name;
    // How long before `now` peer(1) made its record. The other two records are made at `now`, so
    // peer(1) has the only one that can be stale.
    Duration oldestRenewedAgo;
    AddProviderOutcome outcome;
  };
  // The two cases sit on either side of the edge: a record exactly staleAfter old may be replaced,
  // one a second younger may not.
  const Case cases[] = {
      {"all renewed lately", limits.staleAfter - std::chrono::seconds(1), AddProviderOutcome::KeyFull},
      {"one left unrenewed", limits.staleAfter, AddProviderOutcome::Added},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderStore store(limits);
    const TimePoint now = kT0 + std::chrono::hours(1);
    ASSERT_EQ(store.add(key(1), peer(1), self(1), now - c.oldestRenewedAgo), AddProviderOutcome::Added);
    for (uint32_t p = 2; p <= 3; ++p) ASSERT_EQ(store.add(key(1), peer(p), self(p), now), AddProviderOutcome::Added);
    EXPECT_EQ(store.add(key(1), peer(4), self(4), now), c.outcome);
    // Three in both cases: the newcomer is refused, or it is swapped in one for one.
    EXPECT_EQ(store.size(), 3u);
    std::set<PeerId> held;
    for (auto& p : store.providers(key(1), now)) held.insert(p.id);
    EXPECT_EQ(held.count(peer(1)), c.outcome == AddProviderOutcome::KeyFull ? 1u : 0u);
    EXPECT_EQ(held.count(peer(4)), c.outcome == AddProviderOutcome::Added ? 1u : 0u);
    // A replaced record must leave its provider's count too, or that peer would lose part of its
    // share for a record it no longer has.
    EXPECT_EQ(store.keysOf(peer(1)), c.outcome == AddProviderOutcome::KeyFull ? 1u : 0u);
  }
}

TEST(ProviderStore, KeepsABoundedNumberOfAddresses) {
  ProviderStore store;
  Peer p{peer(1), {}, ConnectionType::NotConnected};
  // Too many addresses do not make add refuse the record; the list is cut to kMaxAddrsPerPeer.
  for (uint32_t i = 0; i < 100; ++i) p.addrs.push_back(addr(i));
  ASSERT_EQ(store.add(key(1), peer(1), p, kT0), AddProviderOutcome::Added);
  EXPECT_EQ(store.providers(key(1), kT0)[0].addrs.size(), kMaxAddrsPerPeer);
}
