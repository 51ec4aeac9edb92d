/*
 * Tests how a peer's address list becomes its mDNS record set. buildRecordSet filters the
 * addresses into dnsaddr TXT strings, separately picks at most one IPv4 and one IPv6 address, and
 * fails when the list holds no IP address at all. The peer IDs come from mdns_test_ids.h, and the
 * last test covers the random instance names.
 */
#include "p2p/discovery/mdns/record_set.h"

#include <gtest/gtest.h>

#include <set>

#include "mdns_test_ids.h"

namespace p2p::mdns {
namespace {

using testing::addr;
using testing::peerNumber;

TEST(RecordSet, KeepsOnlyAddressesAPeerCanDialDirectly) {
  struct Case {
    const char* address;
    bool announced;
  };
  const Case cases[] = {
      {"/ip4/192.168.1.5/tcp/4001", true},
      {"/ip4/192.168.1.5/udp/4001/quic-v1", true},
      {"/ip4/127.0.0.1/tcp/4001", true},
      {"/ip6/fd00::5/tcp/4001", true},
      {"/dns4/printer.local/tcp/4001", true},
      {"/dns6/Printer.LOCAL/tcp/4001", true},
      {"/dns/example.com/tcp/4001", false},
      {"/dnsaddr/node.local", false},
      {"/ip4/192.168.1.5/tcp/4001/ws", false},
      {"/ip4/192.168.1.5/tcp/4001/tls/sni/a.local/ws", false},
      {"/ip4/192.168.1.5/tcp/4001/wss", false},
      {"/ip4/192.168.1.5/udp/4001/quic-v1/webtransport", false},
      {"/ip4/192.168.1.5/udp/4001/webrtc-direct", false},
      {"/ip4/192.168.1.5/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit", false},
      {"/unix/tmp/sock", false},
  };
  const PeerId self = peerNumber(1);
  for (const auto& c : cases) {
    auto a = addr(c.address);
    EXPECT_EQ(announceable(a), c.announced) << c.address;
    auto set = buildRecordSet(self, {addr("/ip4/10.0.0.1/tcp/1"), a});
    ASSERT_TRUE(set);
    std::string expected = "dnsaddr=" + a.toString() + "/p2p/" + self.toBase58();
    bool found = std::find(set->txt.begin(), set->txt.end(), expected) != set->txt.end();
    EXPECT_EQ(found, c.announced) << c.address;
  }
}

TEST(RecordSet, PicksTheFirstAddressOfEachFamilyLoopbackLast) {
  struct Case {
    std::vector<const char*> addrs;
    std::optional<Ip4> ip4;
    std::optional<Ip6> ip6;
  };
  const Ip6 fd05{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const Ip6 loop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The third case falls back to loopback because nothing else is there. In the fourth the DNS
  // name gives no IP, while the ws address still supplies one although it is not announced as a
  // TXT string.
  const Case cases[] = {
      {{"/ip4/127.0.0.1/tcp/1", "/ip4/192.168.1.5/tcp/1", "/ip4/10.0.0.9/tcp/1"}, Ip4{192, 168, 1, 5}, {}},
      {{"/ip6/::1/tcp/1", "/ip4/10.0.0.9/udp/1/quic-v1", "/ip6/fd00::5/tcp/1", "/ip6/fd00::6/tcp/1"},
       Ip4{10, 0, 0, 9}, fd05},
      {{"/ip4/127.0.0.1/tcp/1", "/ip6/::1/tcp/1"}, Ip4{127, 0, 0, 1}, loop6},
      {{"/dns4/a.local/tcp/1", "/ip4/10.1.2.3/tcp/1/ws"}, Ip4{10, 1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Multiaddr> addrs;
    for (const char* a : c.addrs) addrs.push_back(addr(a));
    auto set = buildRecordSet(peerNumber(1), addrs);
    ASSERT_TRUE(set) << c.addrs.front();
    EXPECT_EQ(set->ip4, c.ip4) << c.addrs.front();
    EXPECT_EQ(set->ip6, c.ip6) << c.addrs.front();
  }
}

TEST(RecordSet, FailsWithoutAnyIpAddress) {
  EXPECT_FALSE(buildRecordSet(peerNumber(1), {}));
  // A DNS name does not count as an IP address, even one that may be announced.
  EXPECT_FALSE(buildRecordSet(peerNumber(1), {addr("/dns4/a.local/tcp/1"), addr("/unix/tmp/x")}));
}

// "dnsaddr=" (8) + "/dns4/" (6) + name + "/tcp/1" (6) + "/p2p/" (5) + the
// 52-character peer ID: 77 bytes around the name.
TEST(RecordSet, TxtStringsStopAt255Bytes) {
  const PeerId self = peerNumber(1);
  ASSERT_EQ(self.toBase58().size(), 52u);
  for (size_t total : {254u, 255u, 256u, 300u}) {
    // Takes off the 77 fixed bytes and the 6 of ".local": a total of 255 leaves 172 letters.
    std::string name(total - 77 - 6, 'h');
    name += ".local";
    auto a = addr("/dns4/" + name + "/tcp/1");
    auto set = buildRecordSet(self, {addr("/ip4/10.0.0.1/tcp/1"), a});
    ASSERT_TRUE(set);
    ASSERT_FALSE(set->txt.empty());
    EXPECT_EQ(set->txt.size(), total <= 255 ? 2u : 1u) << total;
    if (total <= 255) EXPECT_EQ(set->txt.back().size(), total);
    for (const auto& s : set->txt) EXPECT_LE(s.size(), kMaxTxtString);
  }
}

TEST(RecordSet, InstanceNamesAreFreshLowercaseLabels) {
  // The fixed seed gives the same 200 names on each run, so the uniqueness check at the end does
  // not fail now and then by chance.
  std::mt19937_64 rng(42);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto n = randomInstanceName(rng);
    EXPECT_GE(n.size(), kMinInstanceName);
    EXPECT_LE(n.size(), kMaxInstanceName);
    for (char c : n) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace p2p::mdns
