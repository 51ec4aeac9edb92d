/*
 * Checks how limits are derived from handles and memory, which settings validate accepts, and how
 * ResourceCounter enforces them. The counter works through matching acquire and release calls: a
 * refused acquire leaves the usage unchanged, so the caller owes a release only for what was
 * granted. Connections, streams, pending handshakes and buffered bytes are counted apart, which
 * lets one test walk through them in turn.
 */
#include "p2p/net/connmgr/resource_limits.h"

#include <gtest/gtest.h>

using namespace p2p;
using namespace p2p::connmgr;

TEST(ResourceLimits, FollowTheScarcerOfHandlesAndMemory) {
  constexpr uint64_t GiB = 1ull << 30;
  struct Case {
    const char* name;
    uint64_t handles, memory;
    size_t connections, pendingHandshakes;
  };
  // The numbers fit one connection per two handles (1024 / 2 = 512) and per 8 MiB of memory (2 GiB
  // gives 256), the smaller winning, kept between 16 and 8192. Pending handshakes fit a quarter of
  // that, but at least 16: 512 / 4 = 128, while 16 / 4 = 4 is raised to 16.
  const Case cases[] = {
      {"descriptors scarce", 1024, 64 * GiB, 512, 128},
      {"memory scarce", 1u << 20, 2 * GiB, 256, 64},
      {"tiny machine still gets the minimum", 20, 64ull << 20, 16, 16},
      {"no limits at all", UINT64_MAX, UINT64_MAX, 8192, 2048},
  };
  for (const auto& c : cases) {
    ResourceLimits l = limitsFor(c.handles, c.memory);
    EXPECT_EQ(l.maxConnections, c.connections) << c.name;
    EXPECT_TRUE(validate(l)) << c.name;
    EXPECT_EQ(l.maxPendingInbound, c.pendingHandshakes) << c.name;
    EXPECT_EQ(l.maxPendingInboundPerSource, 8u) << c.name;
    EXPECT_LE(l.maxInboundConnections, l.maxConnections) << c.name;
  }
  // The values depend on the machine running the test, so only their consistency can be checked.
  EXPECT_TRUE(validate(systemLimits()));
  EXPECT_TRUE(validate(ResourceLimits{}));
  EXPECT_FALSE(validate(ResourceLimits{.maxConnections = 0}));
  EXPECT_FALSE(validate(ResourceLimits{.maxConnections = 4, .maxInboundConnections = 5}));
  EXPECT_FALSE(validate(ResourceLimits{.maxPendingInboundPerSource = 0}));
}

TEST(ResourceCounter, RefusesPastEachLimitAndRecoversOnRelease) {
  ResourceCounter rc({.maxConnections = 3,
                      .maxInboundConnections = 2,
                      .maxPendingInbound = 1,
                      .maxStreamsPerConnection = 2,
                      .maxStreams = 3,
                      .maxBufferedBytes = 100});

  ASSERT_TRUE(rc.acquireConnection(Direction::Inbound));
  ASSERT_TRUE(rc.acquireConnection(Direction::Inbound));
  // Two of three connections are in use, so only the inbound bound can refuse this one. The
  // outbound connection below then takes the last place.
  auto inbound = rc.acquireConnection(Direction::Inbound);
  ASSERT_FALSE(inbound);
  EXPECT_EQ(inbound.error().id, kErrLimit);
  EXPECT_NE(inbound.error().message.find("inbound"), std::string::npos) << inbound.error().message;
  ASSERT_TRUE(rc.acquireConnection(Direction::Outbound));
  EXPECT_FALSE(rc.acquireConnection(Direction::Outbound));
  EXPECT_EQ(rc.usage().connections, 3u) << "a refusal takes nothing";
  // An inbound connection holds a place in both counts, and both are full here, so the release
  // must give back both.
  rc.releaseConnection(Direction::Inbound);
  EXPECT_TRUE(rc.acquireConnection(Direction::Inbound));

  ASSERT_TRUE(rc.acquirePendingInbound());
  EXPECT_FALSE(rc.acquirePendingInbound());
  rc.releasePendingInbound();
  EXPECT_TRUE(rc.acquirePendingInbound());

  // The argument is how many streams the connection already has. The calls after this one pass 0
  // or 1, so only the total of 3 can refuse them.
  EXPECT_FALSE(rc.acquireStream(2)) << "the connection has its share";
  ASSERT_TRUE(rc.acquireStream(0));
  ASSERT_TRUE(rc.acquireStream(1));
  ASSERT_TRUE(rc.acquireStream(0));
  EXPECT_FALSE(rc.acquireStream(0)) << "all connections together have theirs";
  rc.releaseStream();
  EXPECT_TRUE(rc.acquireStream(0));

  ASSERT_TRUE(rc.reserveMemory(60));
  EXPECT_FALSE(rc.reserveMemory(41));
  ASSERT_TRUE(rc.reserveMemory(40));
  EXPECT_FALSE(rc.reserveMemory(1));
  // With 100 bytes held, adding SIZE_MAX would wrap to 99 and seem to fit.
  EXPECT_FALSE(rc.reserveMemory(SIZE_MAX)) << "no overflow into acceptance";
  rc.releaseMemory(100);
  EXPECT_EQ(rc.usage().bufferedBytes, 0u);
}

TEST(ResourceCounter, ExtraReleasesDoNotUnderflow) {
  ResourceCounter rc({.maxConnections = 1, .maxInboundConnections = 1});
  rc.releaseConnection(Direction::Inbound);
  rc.releaseStream();
  rc.releaseMemory(10);
  rc.releasePendingInbound();
  rc.releasePendingInbound("never acquired");
  auto u = rc.usage();
  EXPECT_EQ(u.connections + u.inbound + u.streams + u.bufferedBytes + u.pendingInbound, 0u);
  ASSERT_TRUE(rc.acquireConnection(Direction::Inbound));
  EXPECT_FALSE(rc.acquireConnection(Direction::Outbound));
}

// One source cannot take more than its share of the pending handshakes;
// other sources, and those exempt from the bound, still get theirs, and
// the shared pool bounds them all.
TEST(ResourceCounter, PendingHandshakesPerSource) {
  ResourceCounter rc({.maxPendingInbound = 5, .maxPendingInboundPerSource = 2});
  ASSERT_TRUE(rc.acquirePendingInbound("a"));
  ASSERT_TRUE(rc.acquirePendingInbound("a"));
  auto third = rc.acquirePendingInbound("a");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().id, kErrLimit);
  EXPECT_NE(third.error().message.find("one address"), std::string::npos) << third.error().message;
  EXPECT_EQ(rc.usage().pendingInbound, 2u) << "a refusal takes nothing";

  ASSERT_TRUE(rc.acquirePendingInbound("b"));
  ASSERT_TRUE(rc.acquirePendingInbound());  // exempt
  ASSERT_TRUE(rc.acquirePendingInbound());
  // The pool holds two slots of "a", one of "b" and two exempt ones, which is 5 of 5. The message
  // must therefore not blame the source.
  auto full = rc.acquirePendingInbound("c");
  ASSERT_FALSE(full) << "the shared pool is full";
  EXPECT_EQ(full.error().message.find("one address"), std::string::npos) << full.error().message;

  rc.releasePendingInbound("a");
  EXPECT_TRUE(rc.acquirePendingInbound("a")) << "a released slot goes back to its source";
  rc.releasePendingInbound("a");
  rc.releasePendingInbound("a");
  rc.releasePendingInbound("b");
  ASSERT_TRUE(rc.acquirePendingInbound("a"));
  ASSERT_TRUE(rc.acquirePendingInbound("a"));
  EXPECT_FALSE(rc.acquirePendingInbound("a"));
  // The two exempt slots taken earlier are still held, beside the two "a" has just taken again.
  EXPECT_EQ(rc.usage().pendingInbound, 4u);
}
