// The node's own water marks: the 33rd connection starts a trim down to 16,
// sparing a protected peer (and, with the real 60 s grace period, every
// connection younger than that).
#include <algorithm>

#include "host_fixture.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

TEST(HostConnManager, ThirtyThirdConnectionTrimsToSixteen) {
  struct Case {
    const char* name;
    Clock::duration grace;
    size_t kept;
  };
  const Case cases[] = {{"past the grace period", 0s, 16}, {"all young", 60s, 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto node = makeHostWith(io, [&](host::HostOptions& o) {
      o.connManager.lowWater = 16;
      o.connManager.highWater = 32;
      o.connManager.gracePeriod = c.grace;
      o.connManager.silencePeriod = 10s;
    });
    std::vector<std::shared_ptr<host::Host>> peers;
    for (int i = 0; i < 33; ++i) peers.push_back(makeHostWith(io, [](auto&) {}));
    // Like the hosted relay: a protected peer, connected first.
    EXPECT_TRUE(node->connManager().protect(peers[0]->id(), "qiv-hosted-relay"));
    runTest(io, [&]() -> Task<void> {
      for (size_t i = 0; i < peers.size(); ++i) {
        auto st = co_await peers[i]->connect(Context::background().withTimeout(20s), infoOf(*node));
        EXPECT_TRUE(st) << i << ": " << (st ? "" : st.error().message);
        // Up to 32 nothing is trimmed.
        if (i + 1 < 33) EXPECT_TRUE(co_await eventually([&] { return node->connections().size() == i + 1; }));
      }
      EXPECT_TRUE(co_await eventually([&] { return node->connections().size() == c.kept; }))
          << node->connections().size() << " connections";
      // Closing takes a moment: give a wrong trim the time to show.
      co_await sleepFor(300ms);
      EXPECT_EQ(node->connections().size(), c.kept);
      EXPECT_EQ(node->connectedness(peers[0]->id()), host::Connectedness::Connected);
      for (auto& p : peers) p->close();
      node->close();
    }, 120s);
  }
}
