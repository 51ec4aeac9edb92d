// How long a dial gives one address before it also tries the next: a
// silent loopback or private address must not hold up the peer's public
// ones for a whole public round trip, and what goes through a relay keeps
// the full pause whatever the relay's own address is.
#include <gtest/gtest.h>

#include "p2p/net/swarm/address_rank.h"

using namespace p2p;
using namespace std::chrono_literals;

TEST(DialPause, ShortWhereSilenceSoonMeansNobodyIsThere) {
  const struct {
    const char* addr;
    std::chrono::milliseconds pause;
  } cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", 20ms},
      {"/ip4/127.0.0.1/tcp/4001", 20ms},
      {"/ip4/10.0.0.7/tcp/4001", 50ms},
      {"/ip4/172.20.1.1/udp/4001/quic-v1", 50ms},
      {"/ip4/192.168.1.9/tcp/4001", 50ms},
      {"/ip4/172.32.1.1/tcp/4001", 250ms},  // just past 172.16/12: public
      {"/ip4/11.1.0.3/udp/4001/quic-v1", 250ms},
      {"/ip6/2001:db8::1/tcp/4001", 250ms},
      {"/dns4/example.org/tcp/4001", 250ms},
      {"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWA5FYQkjwJZkBLxti9iR9duWfordpnYqqk5rMDnTa6kY5/p2p-circuit", 250ms},
  };
  for (const auto& c : cases) {
    auto a = Multiaddr::parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(swarm::dialPauseAfter(*a), c.pause) << c.addr;
  }
}
