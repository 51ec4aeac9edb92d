#include "qivpeer/peer_lists.h"

#include <gtest/gtest.h>

#include "test_ids.h"

using namespace qiv;
using qiv::testing::peerIdNumber;
using qiv::testing::peerText;

namespace {
std::string errorOf(std::string_view s) {
  auto r = infos(s);
  return r ? "" : r.error().message;
}
}  // namespace

TEST(Infos, BlankTextIsAnEmptyList) {
  for (std::string_view s : {"", "   ", "\t \t", "\u00a0\u3000"}) {
    auto r = infos(s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->empty());
  }
}

TEST(Infos, ParsesEntriesInOrderWithoutMerging) {
  std::string a = peerText(1), b = peerText(2);
  auto r = infos("/ip4/1.2.3.4/tcp/18748/p2p/" + a + " , /p2p/" + b + ",/ip4/5.6.7.8/udp/1/quic-v1/p2p/" + a);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].id, peerIdNumber(1));
  ASSERT_EQ((*r)[0].addrs.size(), 1u);
  EXPECT_EQ((*r)[0].addrs[0].toString(), "/ip4/1.2.3.4/tcp/18748");
  EXPECT_EQ((*r)[1].id, peerIdNumber(2));
  EXPECT_TRUE((*r)[1].addrs.empty());
  EXPECT_EQ((*r)[2].id, peerIdNumber(1));
  EXPECT_EQ((*r)[2].addrs[0].toString(), "/ip4/5.6.7.8/udp/1/quic-v1");
}

TEST(Infos, RelayedEntryKeepsTheCircuitInItsAddress) {
  std::string relay = peerText(3), target = peerText(4);
  auto r = infos("/ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/" + target);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, peerIdNumber(4));
  EXPECT_EQ((*r)[0].addrs[0].toString(), "/ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit");
}

TEST(Infos, ErrorTexts) {
  std::string id = peerText(5);
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {" , ", "failed to parse multiaddr \"\": empty multiaddr"},
      {"/p2p/" + id + ",", "failed to parse multiaddr \"\": empty multiaddr"},
      {"/ip4/1.2.3.4/tcp/18748", "invalid p2p multiaddr"},
      {"ip4/1.2.3.4", "failed to parse multiaddr \"ip4/1.2.3.4\": must begin with /"},
      {"/ip5/1.2.3.4", "failed to parse multiaddr \"/ip5/1.2.3.4\": unknown protocol ip5"},
      {"/ip4", "failed to parse multiaddr \"/ip4\": unexpected end of multiaddr"},
      {"/tcp/1/p2p/", "failed to parse multiaddr \"/tcp/1/p2p/\": unexpected end of multiaddr"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.in), c.error) << c.in;
  // Invalid values name the value and the protocol.
  std::string bad = errorOf("/ip4/1.2.3/p2p/" + id);
  EXPECT_TRUE(bad.starts_with("failed to parse multiaddr \"/ip4/1.2.3/p2p/" + id +
                              "\": invalid value \"1.2.3\" for protocol ip4: "))
      << bad;
}

TEST(Infos, AtMostSixteenEntries) {
  auto list = [](int n, std::string tail = "") {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("/ip4/1.2.3.4/tcp/1/p2p/") + peerText(uint8_t(i));
    return s + tail;
  };
  auto ok = infos(list(16));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 16u);
  EXPECT_EQ(errorOf(list(17)), "maximum 16 seed/relay entries");
  EXPECT_EQ(errorOf(list(16, ",/bogus")), "failed to parse multiaddr \"/bogus\": unknown protocol bogus");
}
