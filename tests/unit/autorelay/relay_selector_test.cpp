#include "p2p/host/autorelay/relay_selector.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace p2p::autorelay {
namespace {

using namespace std::chrono_literals;
using event::Reachability;

PeerId peerNumber(uint8_t n) {
  Bytes mh = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(uint8_t(n + i));
  return *PeerId::fromBytes(mh);
}

PeerInfo candidate(uint8_t n) {
  return {peerNumber(n), {*Multiaddr::parse("/ip4/11.0.0." + std::to_string(n) + "/tcp/4001")}};
}

// The address through `relay` at the first address we dialled it at.
Multiaddr circuitOf(const PeerInfo& relay) {
  return *Multiaddr::parse(relay.addrs[0].toString() + "/p2p/" + relay.id.toBase58() + "/p2p-circuit");
}

bool has(const std::vector<PeerId>& list, const PeerId& p) { return std::find(list.begin(), list.end(), p) != list.end(); }

// A selector started at t0, a wall clock that moves with the monotonic
// one, and the driver's part: the source's stream and the relays' answers.
struct Harness {
  const TimePoint t0 = TimePoint{} + 1000h;
  const WallTime w0 = WallTime{std::chrono::seconds(1767225600)};
  const PeerId self = peerNumber(200);
  RelaySelector s{Config{}, self};
  uint64_t request = 0;

  WallTime wallAt(TimePoint t) const {
    return w0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - t0);
  }
  // Starts at t0 and opens the first request to the source.
  Actions start() {
    s.setReachability(Reachability::Unknown, t0);
    auto a = s.poll(t0);
    EXPECT_TRUE(a.requestCandidates);
    if (a.requestCandidates) request = a.requestCandidates->request;
    return a;
  }
  void offer(std::initializer_list<uint8_t> ns, TimePoint at) {
    for (auto n : ns) s.candidateFound(request, candidate(n), at);
  }
  // A new request to the source at `at`, if the selector makes one.
  bool newRequest(TimePoint at) {
    auto a = s.poll(at);
    if (!a.requestCandidates) return false;
    request = a.requestCandidates->request;
    return true;
  }
  circuitv2::GrantedReservation grantFor(const ReserveRequest& r, TimePoint at, std::chrono::seconds lifetime = 3600s) {
    circuitv2::GrantedReservation g;
    g.relay = r.relay.id;
    g.expires = std::chrono::floor<std::chrono::seconds>(wallAt(at)) + lifetime;
    g.relayedAddrs = {circuitOf(r.relay)};
    return g;
  }
  void grant(const ReserveRequest& r, TimePoint at, std::chrono::seconds lifetime = 3600s) {
    s.reserved(r.attempt, grantFor(r, at, lifetime), at, wallAt(at));
  }
  // Both slots held from t0 on (two of candidates 1 to 4; the other two
  // stay candidates); the source's stream closed.
  void holdTwo() {
    start();
    offer({1, 2, 3, 4}, t0);
    s.sourceClosed(request);
    auto a = s.poll(t0);
    ASSERT_EQ(a.reserve.size(), 2u);
    for (auto& r : a.reserve) grant(r, t0);
    (void)s.poll(t0);
    ASSERT_EQ(s.relays().size(), 2u);
  }
};

class Selector : public ::testing::Test, public Harness {};

TEST_F(Selector, AsksTheSourceForTwentyOneStreamAtATimeAtMostEveryThirtySeconds) {
  auto a = start();
  EXPECT_EQ(a.requestCandidates->num, 20);
  EXPECT_FALSE(s.poll(t0 + 10s).requestCandidates) << "a stream is still open";
  s.sourceClosed(request);
  EXPECT_FALSE(s.poll(t0 + 29s).requestCandidates);
  EXPECT_EQ(s.nextWake(t0 + 29s), t0 + 30s);
  ASSERT_TRUE(newRequest(t0 + 30s));
  // Four candidates are enough: the source is left alone...
  offer({1, 2, 3, 4}, t0 + 30s);
  s.sourceClosed(request);
  EXPECT_FALSE(s.poll(t0 + 30s).requestCandidates);  // two of them chosen here
  // ...until fewer than four are left.
  EXPECT_TRUE(s.poll(t0 + 60s).requestCandidates);
}

TEST(SelectorChoice, WithFourCandidatesAtOnceAndWithFewerOnlyThreeMinutesAfterTheStart) {
  struct Case {
    const char* name;
    int offered;
    Clock::duration firstReserveAt;
    size_t reserved;
  } cases[] = {
      {"four", 4, 0s, 2},
      {"five", 5, 0s, 2},
      {"three", 3, 3min, 2},
      {"one", 1, 3min, 1},
  };
  for (const auto& c : cases) {
    Harness h;
    h.start();
    for (int i = 1; i <= c.offered; ++i) h.s.candidateFound(h.request, candidate(uint8_t(i)), h.t0);
    h.s.sourceClosed(h.request);
    if (c.firstReserveAt > 0s) {
      EXPECT_TRUE(h.s.poll(h.t0 + c.firstReserveAt - 1s).reserve.empty()) << c.name;
      EXPECT_EQ(h.s.nextWake(h.t0 + c.firstReserveAt - 1s), h.t0 + c.firstReserveAt) << c.name;
    }
    auto a = h.s.poll(h.t0 + c.firstReserveAt);
    EXPECT_EQ(a.reserve.size(), c.reserved) << c.name;
    for (auto& r : a.reserve) EXPECT_FALSE(r.renewal) << c.name;
    EXPECT_TRUE(h.s.poll(h.t0 + c.firstReserveAt + 1s).reserve.empty()) << c.name << ": asked twice";
  }
}

TEST_F(Selector, KeepsAtMostTwentyCandidatesAndNeitherItselfNorItsRelays) {
  holdTwo();
  ASSERT_TRUE(newRequest(t0 + 30s));
  ASSERT_EQ(s.candidates().size(), 2u);
  s.candidateFound(request, {self, candidate(9).addrs}, t0 + 30s);
  s.candidateFound(request, {peerNumber(10), {}}, t0 + 30s);
  for (auto& r : s.relays()) s.candidateFound(request, {r, candidate(9).addrs}, t0 + 30s);
  EXPECT_EQ(s.candidates().size(), 2u);
  for (uint8_t n = 20; n < 45; ++n) s.candidateFound(request, candidate(n), t0 + 30s);
  EXPECT_EQ(s.candidates().size(), 20u);
  // A stream once closed delivers nothing more.
  s.sourceClosed(request);
  s.candidateFound(request, candidate(99), t0 + 30s);
  EXPECT_FALSE(has(s.candidates(), peerNumber(99)));
}

TEST_F(Selector, GrantedSlotsAddTheirAddressesAndLostOnesTakeThemAway) {
  start();
  offer({1, 2, 3, 4}, t0);
  auto a = s.poll(t0);
  ASSERT_EQ(a.reserve.size(), 2u);
  auto first = a.reserve[0], second = a.reserve[1];

  grant(first, t0);
  auto b = s.poll(t0);
  EXPECT_EQ(b.gained, std::vector<PeerId>{first.relay.id});
  EXPECT_TRUE(b.addrsChanged);
  EXPECT_EQ(s.relayedAddrs(), std::vector<Multiaddr>{circuitOf(first.relay)});

  // A relay that names no address is reached at the one we dialled.
  auto bare = grantFor(second, t0);
  bare.relayedAddrs.clear();
  s.reserved(second.attempt, bare, t0, w0);
  (void)s.poll(t0);
  EXPECT_EQ(s.relayedAddrs(), (std::vector<Multiaddr>{circuitOf(first.relay), circuitOf(second.relay)}));

  s.disconnected(first.relay.id);
  auto c = s.poll(t0 + 1s);
  EXPECT_EQ(c.lost, std::vector<PeerId>{first.relay.id});
  EXPECT_TRUE(c.addrsChanged);
  EXPECT_EQ(s.relayedAddrs(), std::vector<Multiaddr>{circuitOf(second.relay)});
  // Two candidates are left, fewer than four: the replacement waits for
  // the end of the three minutes after the start.
  EXPECT_TRUE(c.reserve.empty());
  auto d = s.poll(t0 + 3min);
  ASSERT_EQ(d.reserve.size(), 1u);
  EXPECT_FALSE(d.reserve[0].renewal);

  // A peer that holds no slot of ours changes nothing when it goes.
  s.disconnected(peerNumber(77));
  auto e = s.poll(t0 + 3min);
  EXPECT_TRUE(e.lost.empty());
  EXPECT_FALSE(e.addrsChanged);
}

TEST_F(Selector, AFailedReservationBacksTheCandidateOffForAnHour) {
  start();
  offer({1, 2, 3, 4}, t0);
  s.sourceClosed(request);
  auto a = s.poll(t0);
  ASSERT_EQ(a.reserve.size(), 2u);
  auto failed = a.reserve[0];
  s.reserveFailed(failed.attempt, t0 + 5s);
  auto b = s.poll(t0 + 5s);
  EXPECT_TRUE(b.gained.empty());
  EXPECT_TRUE(s.backedOff(failed.relay.id, t0 + 5s + 59min));
  EXPECT_FALSE(s.backedOff(failed.relay.id, t0 + 5s + 1h));
  // Another candidate takes the failed one's turn once choosing among
  // fewer than four is allowed.
  auto c = s.poll(t0 + 3min);
  ASSERT_EQ(c.reserve.size(), 1u);
  EXPECT_NE(c.reserve[0].relay.id, failed.relay.id);

  // Offered again within the hour it is ignored; after it, it is a
  // candidate again.
  ASSERT_TRUE(c.requestCandidates) << "two candidates left, fewer than four";
  request = c.requestCandidates->request;
  s.candidateFound(request, failed.relay, t0 + 5s + 59min);
  EXPECT_FALSE(has(s.candidates(), failed.relay.id));
  s.candidateFound(request, failed.relay, t0 + 5s + 1h);
  EXPECT_TRUE(has(s.candidates(), failed.relay.id));
}

TEST_F(Selector, UnusedCandidatesAreDroppedAfterThirtyMinutesUnlessOfferedAgain) {
  holdTwo();  // candidates from t0 on
  ASSERT_TRUE(newRequest(t0 + 1min));
  offer({30, 31}, t0 + 1min);
  offer({31}, t0 + 20min);  // offered again: its age starts over

  (void)s.poll(t0 + 30min - 1s);
  EXPECT_EQ(s.candidates().size(), 4u);
  (void)s.poll(t0 + 30min);
  EXPECT_EQ(s.candidates(), (std::vector<PeerId>{peerNumber(30), peerNumber(31)}));
  EXPECT_EQ(s.nextWake(t0 + 30min), t0 + 31min);
  (void)s.poll(t0 + 31min);
  EXPECT_EQ(s.candidates(), std::vector<PeerId>{peerNumber(31)});
  (void)s.poll(t0 + 50min);
  EXPECT_TRUE(s.candidates().empty());
}

TEST_F(Selector, RenewsBeforeExpiryAndLosesTheSlotWhenRenewalFailsOrNeverComes) {
  holdTwo();
  (void)s.poll(t0 + 50min);  // the unused candidates are gone, the source asked
  // An hour granted: renewed five minutes before its end.
  EXPECT_EQ(s.nextWake(t0 + 50min), t0 + 55min);
  EXPECT_TRUE(s.poll(t0 + 55min - 1s).reserve.empty());
  auto a = s.poll(t0 + 55min);
  ASSERT_EQ(a.reserve.size(), 2u);
  for (auto& r : a.reserve) EXPECT_TRUE(r.renewal);
  EXPECT_TRUE(s.poll(t0 + 56min).reserve.empty()) << "renewals still in flight";

  auto renewed = a.reserve[0], refused = a.reserve[1];
  auto g = grantFor(renewed, t0 + 56min);
  g.relayedAddrs = {*Multiaddr::parse("/ip4/11.9.9.9/tcp/1/p2p/" + renewed.relay.id.toBase58() + "/p2p-circuit")};
  s.reserved(renewed.attempt, g, t0 + 56min, wallAt(t0 + 56min));
  auto b = s.poll(t0 + 56min);
  EXPECT_TRUE(b.gained.empty()) << "a renewal is not a new relay";
  EXPECT_TRUE(b.addrsChanged) << "the relay named other addresses";

  s.reserveFailed(refused.attempt, t0 + 57min);
  auto c = s.poll(t0 + 57min);
  EXPECT_EQ(c.lost, std::vector<PeerId>{refused.relay.id});
  EXPECT_TRUE(s.backedOff(refused.relay.id, t0 + 57min));
  EXPECT_EQ(s.relays(), std::vector<PeerId>{renewed.relay.id});
  EXPECT_EQ(s.relayedAddrs(), g.relayedAddrs);
  EXPECT_EQ(s.nextWake(t0 + 57min), t0 + 56min + 55min);

  // A renewal that never answers: the slot is gone at its expiry.
  ASSERT_EQ(s.poll(t0 + 56min + 55min).reserve.size(), 1u);
  auto e = s.poll(t0 + 56min + 60min);
  EXPECT_EQ(e.lost, std::vector<PeerId>{renewed.relay.id});
  EXPECT_TRUE(s.relayedAddrs().empty());
}

TEST_F(Selector, AShortGrantIsRenewedHalfwayNotAtOnce) {
  start();
  offer({1, 2, 3, 4}, t0);
  auto a = s.poll(t0);
  ASSERT_EQ(a.reserve.size(), 2u);
  grant(a.reserve[0], t0, 240s);
  (void)s.poll(t0);
  EXPECT_TRUE(s.poll(t0 + 119s).reserve.empty());
  auto b = s.poll(t0 + 120s);
  ASSERT_EQ(b.reserve.size(), 1u);
  EXPECT_TRUE(b.reserve[0].renewal);

  // A slot that ended before it was granted (clocks far apart) is a failure.
  s.reserved(a.reserve[1].attempt, grantFor(a.reserve[1], t0, 0s), t0, w0 + 1s);
  EXPECT_FALSE(has(s.relays(), a.reserve[1].relay.id));
  EXPECT_TRUE(s.backedOff(a.reserve[1].relay.id, t0));
}

TEST_F(Selector, StopsWhilePublicAndStartsOverWhenPrivate) {
  holdTwo();
  ASSERT_TRUE(newRequest(t0 + 1min));
  auto streamWhileRunning = request;
  auto renewal = s.poll(t0 + 55min);
  ASSERT_EQ(renewal.reserve.size(), 2u);

  s.setReachability(Reachability::Public, t0 + 55min);
  auto a = s.poll(t0 + 55min);
  EXPECT_EQ(a.lost.size(), 2u);
  EXPECT_TRUE(a.addrsChanged);
  EXPECT_TRUE(a.cancelAll) << "the renewals in flight";
  EXPECT_TRUE(s.relayedAddrs().empty());
  EXPECT_TRUE(s.candidates().empty());
  EXPECT_FALSE(s.running());
  EXPECT_EQ(s.nextWake(t0 + 55min), std::nullopt);
  // What was in flight no longer counts.
  s.reserved(renewal.reserve[0].attempt, grantFor(renewal.reserve[0], t0 + 55min), t0 + 55min, wallAt(t0 + 55min));
  s.candidateFound(streamWhileRunning, candidate(50), t0 + 55min);
  auto b = s.poll(t0 + 56min);
  EXPECT_TRUE(s.relays().empty());
  EXPECT_TRUE(s.candidates().empty());
  EXPECT_FALSE(b.requestCandidates);
  EXPECT_TRUE(b.reserve.empty());

  // Private: running from scratch, the three minutes counted anew.
  s.setReachability(Reachability::Private, t0 + 2h);
  EXPECT_TRUE(s.running());
  ASSERT_TRUE(newRequest(t0 + 2h));
  offer({5}, t0 + 2h);
  EXPECT_TRUE(s.poll(t0 + 2h + 179s).reserve.empty());
  EXPECT_EQ(s.poll(t0 + 2h + 3min).reserve.size(), 1u);
  // Unknown after private is no new start.
  s.setReachability(Reachability::Unknown, t0 + 2h + 4min);
  EXPECT_TRUE(s.running());
}

}  // namespace
}  // namespace p2p::autorelay
