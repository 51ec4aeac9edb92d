// When mappings are asked for, renewed and retried, and which count.
#include <gtest/gtest.h>

#include "p2p/net/nat/mapping_schedule.h"

using namespace p2p;
using namespace p2p::nat;
using namespace std::chrono_literals;

namespace {

const MappingKey tcp{Protocol::Tcp, 4001};
const MappingKey udp{Protocol::Udp, 4001};
const Clock::time_point t0 = Clock::time_point() + 1000h;

}  // namespace

TEST(MappingSchedule, AsksAtOnceThenWaitsForTheAnswer) {
  MappingSchedule s;
  s.want({tcp, udp}, t0);
  auto due = s.due(t0);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].externalPort, 4001);  // the internal port, at first
  // In flight: not asked again, and nothing to wake for.
  EXPECT_TRUE(s.due(t0 + 1h).empty());
  EXPECT_FALSE(s.nextWake());
  EXPECT_TRUE(s.active(t0).empty());
}

// Renewal at half the lease, the granted external port asked for again,
// and the mapping counting until its lease ends, renewal or not.
TEST(MappingSchedule, RenewsAtHalfTheLeaseAndCountsUntilItEnds) {
  struct Case {
    std::string why;
    std::chrono::seconds lease;
    Clock::duration renewAfter;
    std::optional<Clock::duration> endsAfter;
  } cases[] = {
      {"an hour", 3600s, 30min, 1h},
      {"a short lease, renewed no sooner than the floor", 6s, MappingSchedule::kMinRenewal, 6s},
      {"no end: refreshed all the same", 0s, MappingSchedule::kPermanentRefresh, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MappingSchedule s;
    s.want({tcp}, t0);
    ASSERT_EQ(s.due(t0).size(), 1u);
    s.granted(tcp, {40001, c.lease}, t0);
    EXPECT_EQ(s.nextWake(), t0 + c.renewAfter);
    EXPECT_TRUE(s.due(t0 + c.renewAfter - 1ms).empty());
    auto renew = s.due(t0 + c.renewAfter);
    ASSERT_EQ(renew.size(), 1u);
    EXPECT_EQ(renew[0].externalPort, 40001);
    auto active = s.active(t0 + c.renewAfter);
    ASSERT_EQ(active.size(), 1u);  // still counts while the renewal is out
    EXPECT_EQ(active[0].externalPort, 40001);
    if (c.endsAfter) {
      EXPECT_EQ(active[0].expiry, t0 + *c.endsAfter);
      EXPECT_TRUE(s.active(t0 + *c.endsAfter).empty());
    } else {
      EXPECT_FALSE(active[0].expiry);
      EXPECT_EQ(s.active(t0 + 1000h).size(), 1u);
    }
  }
}

TEST(MappingSchedule, FailuresBackOffUpToTheLimitAndASuccessResets) {
  MappingSchedule s;
  s.want({tcp}, t0);
  const Clock::duration expected[] = {1min, 2min, 4min, 8min, 16min, 30min, 30min};
  Clock::time_point now = t0;
  for (auto wait : expected) {
    ASSERT_EQ(s.due(now).size(), 1u);
    s.failed(tcp, now);
    EXPECT_EQ(s.nextWake(), now + wait);
    now += wait;
  }
  ASSERT_EQ(s.due(now).size(), 1u);
  s.granted(tcp, {4001, 600s}, now);
  ASSERT_EQ(s.due(now + 300s).size(), 1u);
  s.failed(tcp, now + 300s);
  EXPECT_EQ(s.nextWake(), now + 300s + MappingSchedule::kFirstRetry);  // back to the first wait
}

// A failed renewal leaves the mapping counting until its lease ends; a
// retry comes before that end.
TEST(MappingSchedule, AFailedRenewalRetriesBeforeTheLeaseEnds) {
  MappingSchedule s;
  s.want({tcp}, t0);
  ASSERT_EQ(s.due(t0).size(), 1u);
  s.granted(tcp, {4001, 60s}, t0);
  auto renewAt = t0 + 30s;
  ASSERT_EQ(s.due(renewAt).size(), 1u);
  s.failed(tcp, renewAt);
  EXPECT_EQ(s.nextWake(), renewAt + 15s);
  EXPECT_EQ(s.active(renewAt + 29s).size(), 1u);
  EXPECT_TRUE(s.active(t0 + 60s).empty());
}

TEST(MappingSchedule, PortsNoLongerWantedAreForgotten) {
  MappingSchedule s;
  s.want({tcp, udp}, t0);
  ASSERT_EQ(s.due(t0).size(), 2u);
  s.granted(tcp, {4001, 3600s}, t0);
  s.want({udp}, t0 + 1s);
  // A late answer for the dropped one changes nothing.
  s.granted(tcp, {4001, 3600s}, t0 + 2s);
  EXPECT_TRUE(s.active(t0 + 2s).empty());
  s.failed(udp, t0 + 2s);
  EXPECT_EQ(s.nextWake(), t0 + 2s + MappingSchedule::kFirstRetry);
}
