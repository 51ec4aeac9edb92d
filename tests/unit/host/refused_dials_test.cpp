// Dials refused before anything is sent (a transport we lack) say nothing
// about whether UDP works from here: however many there are, they must
// not talk the black-hole detector into blocking real QUIC dials.
#include <gtest/gtest.h>

#include "host_fixture.h"

using namespace p2p;
using namespace p2p::testing;

TEST(RefusedDials, ManyUnsupportedUdpDialsDoNotBlockQuic) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](host::HostOptions& o) { o.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")}; });
  auto client = makeHostWith(io, [](host::HostOptions& o) { o.listenAddrs = {}; });
  ASSERT_TRUE(server && client);
  runTest(io, [&]() -> Task<void> {
    // A whole detector window of dials that can only be refused.
    for (int i = 0; i < 120; ++i) {
      PeerInfo webtransportOnly{randomPeerId(), {*Multiaddr::parse("/ip4/127.0.0.1/udp/4433/quic-v1/webtransport")}};
      auto st = co_await client->connect(Context::background().withTimeout(std::chrono::seconds(5)), webtransportOnly);
      EXPECT_FALSE(st);
      if (st) co_return;
      EXPECT_NE(st.error().message.find("transport not supported"), std::string::npos) << st.error().message;
    }
    PeerInfo target = infoOf(*server);
    auto st = co_await client->connect(Context::background().withTimeout(std::chrono::seconds(10)), target);
    EXPECT_TRUE(st) << st.error().message;
    client->close();
    server->close();
  });
}
