/*
 * Compares the keys that inboundSourceOf derives from pairs of remote addresses, so the test
 * depends on equality and not on how a key is written.
 */
#include "p2p/net/connmgr/inbound_source.h"

#include <gtest/gtest.h>

using namespace p2p;
using namespace p2p::connmgr;

namespace {
Multiaddr ma(const char* text) {
  auto m = Multiaddr::parse(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : Multiaddr();
}
}  // namespace

// Which remote addresses share a per-source bound, and which are exempt.
TEST(InboundSource, GroupsAddressesThatOneSenderHolds) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool sameSource;
  };
  const Case cases[] = {
      {"one IPv4 address, two ports", "/ip4/11.0.0.5/tcp/1000", "/ip4/11.0.0.5/tcp/2000", true},
      {"neighbouring IPv4 addresses", "/ip4/11.0.0.5/tcp/1000", "/ip4/11.0.0.6/tcp/1000", false},
      {"one IPv6 /64", "/ip6/2001:db8:1:2::1/tcp/1", "/ip6/2001:db8:1:2:ffff::9/tcp/1", true},
      {"neighbouring IPv6 /64s", "/ip6/2001:db8:1:2::1/tcp/1", "/ip6/2001:db8:1:3::1/tcp/1", false},
      {"IPv4-mapped IPv6 is its IPv4", "/ip6/::ffff:11.0.0.5/tcp/1", "/ip4/11.0.0.5/tcp/1", true},
      {"IPv4 and an IPv6 with the same bytes", "/ip4/32.1.13.184/tcp/1", "/ip6/2001:db8::/tcp/1", false},
  };
  for (const auto& c : cases) {
    auto a = inboundSourceOf(ma(c.a)), b = inboundSourceOf(ma(c.b));
    // Without these two checks, a pair of exempt addresses would compare equal and pass as one
    // source.
    EXPECT_FALSE(a.empty()) << c.name;
    EXPECT_FALSE(b.empty()) << c.name;
    EXPECT_EQ(a == b, c.sameSource) << c.name;
  }
  for (const char* exempt : {"/ip4/127.0.0.1/tcp/1", "/ip4/127.9.8.7/tcp/1", "/ip6/::1/tcp/1", "/ip6/::ffff:127.0.0.1/tcp/1"})
    EXPECT_EQ(inboundSourceOf(ma(exempt)), "") << exempt;
  EXPECT_EQ(inboundSourceOf(Multiaddr()), "");
}
