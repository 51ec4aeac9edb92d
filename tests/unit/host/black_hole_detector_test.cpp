/*
 * Drives the detector through its three states by recording dial outcomes and asking whether
 * further dials may go ahead. The state depends on the successes among the latest outcomes, and
 * allowDial lets a dial through according to that state. A blocked detector still admits an
 * occasional probe, whose recorded outcome decides whether it stays blocked.
 */
#include "p2p/net/swarm/black_hole_detector.h"

#include <gtest/gtest.h>

namespace p2p::swarm {
namespace {

using State = BlackHoleDetector::State;

void recordMany(BlackHoleDetector& d, size_t n, bool success) {
  for (size_t i = 0; i < n; ++i) d.record(success);
}

TEST(BlackHoleDetector, StateFollowsTheSuccessesInTheWindow) {
  struct Case {
    const char* name;
    size_t failuresFirst, successes, failuresAfter;
    State want;
  };
  // Four successes stay undecided after 54 outcomes but block after 100, when the window is full.
  // Five successes followed by 100 failures have all slid out, so they no longer help.
  const Case cases[] = {
      {"nothing known yet", 0, 0, 0, State::Probing},
      {"a few failures", 20, 0, 0, State::Probing},
      {"four successes are not enough", 0, 4, 50, State::Probing},
      {"five successes allow", 0, 5, 0, State::Allowed},
      {"five successes among many failures", 10, 5, 80, State::Allowed},
      {"a full window of failures blocks", 100, 0, 0, State::Blocked},
      {"old successes slide out of the window", 0, 5, 100, State::Blocked},
      {"four successes in a full window block", 0, 4, 96, State::Blocked},
  };
  for (const Case& c : cases) {
    BlackHoleDetector d;
    recordMany(d, c.failuresFirst, false);
    recordMany(d, c.successes, true);
    recordMany(d, c.failuresAfter, false);
    EXPECT_EQ(d.state(), c.want) << c.name;
  }
}

TEST(BlackHoleDetector, ProbingAndAllowedLetEveryDialThrough) {
  BlackHoleDetector probing;
  recordMany(probing, 50, false);
  BlackHoleDetector allowed;
  recordMany(allowed, 5, true);
  // Far more calls than the window holds, so a periodic refusal would show up.
  for (int i = 0; i < 300; ++i) {
    EXPECT_TRUE(probing.allowDial());
    EXPECT_TRUE(allowed.allowDial());
  }
}

TEST(BlackHoleDetector, BlockedLetsOneDialInAWindowThroughAsAProbe) {
  BlackHoleDetector d(10, 2);
  recordMany(d, 10, false);
  ASSERT_EQ(d.state(), State::Blocked);
  std::vector<int> allowedAt;
  for (int i = 1; i <= 30; ++i)
    if (d.allowDial()) allowedAt.push_back(i);
  // Refused calls count towards the next probe: nine are refused, the tenth passes, and the count
  // begins again.
  EXPECT_EQ(allowedAt, (std::vector<int>{10, 20, 30}));

  // A failed probe changes nothing; a successful one starts over.
  d.record(false);
  EXPECT_EQ(d.state(), State::Blocked);
  d.record(true);
  // The old failures are forgotten, otherwise one success among ten outcomes would still mean
  // Blocked. The detector now needs two successes, and the second one below allows dials again.
  EXPECT_EQ(d.state(), State::Probing);
  EXPECT_TRUE(d.allowDial());
  d.record(true);
  EXPECT_EQ(d.state(), State::Allowed);
}

}  // namespace
}  // namespace p2p::swarm
