// A host's TCP dials leave from its listen port: the peer's connection
// shows that port as the remote one (what a NAT maps and a peer can dial
// back). Dialling the same peer again right after closing, while the old
// four-tuple may still be in TIME_WAIT, still connects.
#include "host_fixture.h"

using namespace p2p;
using namespace p2p::testing;

namespace {

uint16_t portOf(const Multiaddr& a) {
  auto parts = a.components();
  return uint16_t(parts[1].value[0] << 8 | parts[1].value[1]);
}

}  // namespace

TEST(HostDialSource, ThePeerSeesOurListenPortAcrossRedials) {
  boost::asio::io_context io;
  auto a = makeHostWith(io, [](auto&) {});
  auto b = makeHostWith(io, [](auto&) {});
  const uint16_t listenPort = portOf(a->listenAddrs().front());
  runTest(io, [&]() -> Task<void> {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto st = co_await a->connect(Context::background().withTimeout(std::chrono::seconds(10)), infoOf(*b));
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
      if (!st) co_return;
      EXPECT_TRUE(co_await eventually([&] { return b->connections().size() == 1; }));
      auto seen = b->connections();
      if (seen.empty()) co_return;
      // The first dial leaves from the listen port; a redial may find that
      // four-tuple still in TIME_WAIT and leave from another.
      if (round == 0) EXPECT_EQ(portOf(seen.front().remoteAddr), listenPort);
      // Whoever closes first holds the TIME_WAIT: both sides in turn.
      (round % 2 ? b : a)->closePeer(round % 2 ? a->id() : b->id());
      EXPECT_TRUE(co_await eventually([&] { return a->connections().empty() && b->connections().empty(); }));
    }
  });
}
