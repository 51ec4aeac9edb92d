/*
 * Tests how a node works out from other peers' answers whether it can be reached, and when it asks
 * again. The caller waits for nextCheck(), lets startRound() pick servers among those connected,
 * turns each answer into an observation and passes it to record(). The verdict and the schedule
 * depend on each other: a settled verdict spaces the rounds out, and a change of addresses
 * discards the answers and brings a check near. All times are arguments, so no test sleeps.
 */
#include "p2p/protocols/autonat/reachability.h"

#include <gtest/gtest.h>

#include "p2p/multiformats/multihash.h"

using namespace p2p;
using namespace p2p::autonat;
using namespace std::chrono_literals;

namespace {

const TimePoint kT0 = TimePoint{} + 1h;

PeerId server(int n) { return *PeerId::fromBytes(multihash::sha2_256(toBytes("server " + std::to_string(n)))); }

constexpr auto Y = Observation::Reachable;
constexpr auto N = Observation::Unreachable;
constexpr auto Q = Observation::NoOpinion;

}  // namespace

// Each case feeds answers from servers (numbered) in order and checks the
// verdict and confidence at the end.
TEST(Reachability, VerdictFollowsDistinctServersWithHysteresis) {
  struct Answer {
    int server;
    Observation o;
  };
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    Reachability verdict;
    // In these cases, the answers for the verdict less those against it, and 0 while it is
    // Unknown: three Y and one N give 2.
    size_t confidence;
  };
  // In the even split the fifth answer makes it 3 to 2, hence Public, and the sixth makes it 3 to
  // 3, which overturns nothing but leaves confidence 0. In the turning majority, 3 to 3 still
  // stands as Public and the seventh answer, 3 to 4, flips it with confidence 1.
  const Case cases[] = {
      {"nothing yet", {}, Reachability::Unknown, 0},
      {"two reached us: not enough", {{1, Y}, {2, Y}}, Reachability::Unknown, 0},
      {"three reached us", {{1, Y}, {2, Y}, {3, Y}}, Reachability::Public, 3},
      {"one server repeating itself counts once", {{1, Y}, {1, Y}, {1, Y}, {1, Y}}, Reachability::Unknown, 0},
      {"three could not", {{1, N}, {2, N}, {3, N}}, Reachability::Private, 3},
      {"refusals and errors say nothing", {{1, Q}, {2, Q}, {3, Q}, {4, Y}}, Reachability::Unknown, 0},
      {"split before either side has three", {{1, Y}, {2, N}, {3, Y}, {4, N}}, Reachability::Unknown, 0},
      {"an even split leaves a verdict standing", {{1, Y}, {2, N}, {3, Y}, {4, N}, {5, Y}, {6, N}}, Reachability::Public, 0},
      {"public, then one failure: stays, less sure", {{1, Y}, {2, Y}, {3, Y}, {4, N}}, Reachability::Public, 2},
      {"public, then the majority turns", {{1, Y}, {2, Y}, {3, Y}, {4, N}, {5, N}, {6, N}, {7, N}}, Reachability::Private, 1},
      {"a server changing its mind replaces its answer", {{1, Y}, {2, Y}, {3, Y}, {1, N}}, Reachability::Public, 1},
      {"old answers leave the window of 8",
       {{1, N}, {2, N}, {3, N}, {4, Y}, {5, Y}, {6, Y}, {7, Y}, {8, Y}, {9, Y}, {10, Y}, {11, Y}},
       Reachability::Public, 8},
  };
  for (const auto& c : cases) {
    ReachabilityTracker t(kT0);
    TimePoint now = kT0;
    // Each answer comes a second after the one before, so the list order is also the order of age.
    for (const auto& a : c.answers) (void)t.record(server(a.server), a.o, now += 1s);
    EXPECT_EQ(t.verdict(), c.verdict) << c.what;
    EXPECT_EQ(t.confidence(), c.confidence) << c.what;
  }
}

// record() returns the verdict only when that answer changed it, so a caller can announce each
// result it gets without comparing.
TEST(Reachability, ReportsOnlyChanges) {
  ReachabilityTracker t(kT0);
  EXPECT_FALSE(t.record(server(1), Y, kT0));
  EXPECT_FALSE(t.record(server(2), Y, kT0));
  EXPECT_EQ(t.record(server(3), Y, kT0), Reachability::Public);
  EXPECT_FALSE(t.record(server(4), Y, kT0));
  EXPECT_FALSE(t.record(server(5), N, kT0));
}

TEST(Reachability, SchedulesChecks) {
  ReachabilityTracker t(kT0);
  std::vector<PeerId> servers;
  // Two rounds with no server in common need at least twice kServersPerRound servers.
  for (int i = 1; i <= 10; ++i) servers.push_back(server(i));
  EXPECT_EQ(t.nextCheck(), kT0 + kFirstCheck);
  // Asking too early chooses nobody and uses nothing up: the round at the due time below is still
  // full.
  EXPECT_TRUE(t.startRound(servers, kT0 + kFirstCheck - 1s).empty());

  TimePoint now = kT0 + kFirstCheck;
  auto first = t.startRound(servers, now);
  ASSERT_EQ(first.size(), kServersPerRound);
  EXPECT_EQ(t.nextCheck(), now + kRetry);  // no verdict yet: soon again
  // The next round asks other servers than the last one did.
  auto second = t.startRound(servers, now + kRetry);
  ASSERT_EQ(second.size(), kServersPerRound);
  for (const auto& s : second) EXPECT_EQ(std::count(first.begin(), first.end(), s), 0);

  now += kRetry + 10s;
  // These servers belong to the first round although a second has started since: an answer counts
  // whichever round asked for it.
  for (int i = 0; i < 3; ++i) (void)t.record(first[size_t(i)], Y, now);
  ASSERT_EQ(t.verdict(), Reachability::Public);
  // The long wait runs from the answer that settled the verdict, not from the start of the round.
  EXPECT_EQ(t.nextCheck(), now + kRecheck);  // confident: rarely

  // A change of addresses: a check soon, the old answers dropped, the
  // verdict standing until new answers decide.
  t.addressesChanged(now + 1min);
  EXPECT_EQ(t.nextCheck(), now + 1min + kAfterAddressChange);
  EXPECT_EQ(t.verdict(), Reachability::Public);
  EXPECT_EQ(t.confidence(), 0u);
  auto again = t.startRound(servers, now + 1min + kAfterAddressChange);
  EXPECT_EQ(again.size(), kServersPerRound);  // the servers of before may be asked again
  // Three failures are enough only because the old successes are gone; against three successes
  // from other servers they would be an even split, and the verdict would stay Public.
  for (int i = 0; i < 3; ++i) (void)t.record(again[size_t(i)], N, now + 2min);
  EXPECT_EQ(t.verdict(), Reachability::Private);

  // With no server connected, a round chooses nobody and retries later.
  ReachabilityTracker lonely(kT0);
  EXPECT_TRUE(lonely.startRound({}, kT0 + kFirstCheck).empty());
  // A round that chose nobody still counts as held and moves the schedule on.
  EXPECT_EQ(lonely.nextCheck(), kT0 + kFirstCheck + kRetry);
}

TEST(Reachability, ObservationsFromAnswers) {
  struct Case {
    Result<DialResponse> answer;
    Observation want;
  };
  // Only a completed attempt to dial us says something about reachability. A refusal, a server's
  // own trouble or a request that failed without an answer must not count as unreachable.
  const Case cases[] = {
      {DialResponse{ResponseStatus::Ok, "", std::nullopt}, Y},
      {DialResponse{ResponseStatus::DialError, "", std::nullopt}, N},
      {DialResponse{ResponseStatus::DialRefused, "", std::nullopt}, Q},
      {DialResponse{ResponseStatus::BadRequest, "", std::nullopt}, Q},
      {DialResponse{ResponseStatus::InternalError, "", std::nullopt}, Q},
      {Result<DialResponse>(fail("stream reset")), Q},
  };
  for (const auto& c : cases) EXPECT_EQ(observationOf(c.answer), c.want);
}

// A round that found nobody to ask is brought forward by the first server
// that turns up; a round under way (or none yet) is not.
TEST(Reachability, AServerTurningUpAfterAnEmptyRoundBringsTheNextForward) {
  ReachabilityTracker t(kT0);
  // Must have no effect yet: the wait before the first check is not cut short by a server.
  t.serverAppeared(kT0);
  EXPECT_EQ(t.nextCheck(), kT0 + kFirstCheck) << "before any round, the first check stands";

  const TimePoint empty = kT0 + kFirstCheck;
  EXPECT_TRUE(t.startRound({}, empty).empty());
  ASSERT_EQ(t.nextCheck(), empty + kRetry);
  // The new time counts from the server's appearance, not from the empty round.
  t.serverAppeared(empty + 10s);
  EXPECT_EQ(t.nextCheck(), empty + 10s + kAfterServerAppeared);

  auto chosen = t.startRound({server(1)}, t.nextCheck());
  ASSERT_EQ(chosen.size(), 1u);
  // Read after the round has set its own next check, which the late server must leave alone.
  const TimePoint after = t.nextCheck();
  t.serverAppeared(after - 1s);
  EXPECT_EQ(t.nextCheck(), after) << "a round with someone asked keeps its schedule";
}

// A shortened schedule is followed in place of the defaults.
TEST(Reachability, FollowsAGivenSchedule) {
  Schedule s;
  s.firstCheck = 1s;
  s.retry = 2s;
  s.serverCooldown = 3s;
  ReachabilityTracker t(kT0, s);
  EXPECT_EQ(t.nextCheck(), kT0 + 1s);
  EXPECT_EQ(t.startRound({server(1)}, kT0 + 1s).size(), 1u);
  EXPECT_EQ(t.nextCheck(), kT0 + 3s);
  // Asked at 1 s with a cooldown of 3 s, the server is free again at 4 s. The round at 3 s
  // therefore finds nobody and sets the next for 5 s, when the server can be chosen.
  EXPECT_TRUE(t.startRound({server(1)}, kT0 + 3s).empty()) << "still cooling down";
  EXPECT_EQ(t.startRound({server(1)}, kT0 + 5s).size(), 1u);
}
