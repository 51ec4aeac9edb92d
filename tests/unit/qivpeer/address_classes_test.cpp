/*
 * Checks how publicDial, directPublic and lanDialable class a multiaddr, through a table of
 * address texts with the three expected answers and a separate case for an empty address. A row is
 * parsed once and the result goes to the three predicates in turn. In the table no address is both
 * publicly dialable and LAN dialable, and directPublic holds only where publicDial does.
 */
#include "qivpeer/address_classes.h"

#include <gtest/gtest.h>

using namespace qiv;

namespace {

// A fixed ID, six leading bytes and then 0 to 31, so the relay rows read the same on each run.
std::string relayId() {
  p2p::Bytes mh = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(uint8_t(i));
  return p2p::PeerId::fromBytes(mh)->toBase58();
}

struct Row {
  std::string addr;
  // The first two answers differ for an address through a relay, which can be dialled from outside
  // but is not direct.
  bool publicDial, directPublic, lanDialable;
};

}  // namespace

TEST(AddressClasses, ExamplesTable) {
  const Row rows[] = {
      {"/ip4/1.2.3.4/tcp/18748", true, true, false},
      {"/ip4/1.2.3.4/udp/18748/quic-v1", true, true, false},
      {"/ip4/1.2.3.4/udp/18748/quic-v1/webtransport", true, true, false},
      {"/ip4/1.2.3.4/tcp/443/wss", true, true, false},
      {"/ip4/1.2.3.4/tcp/18748/p2p/" + relayId() + "/p2p-circuit", true, false, false},
      {"/ip4/1.2.3.4/udp/18748", false, false, false},
      {"/ip4/1.2.3.4/udp/18748/webrtc-direct", false, false, false},
      {"/ip4/1.2.3.4", false, false, false},
      {"/ip4/192.168.1.5/tcp/18748", false, false, true},
      {"/ip4/10.1.2.3/udp/18748/quic-v1", false, false, true},
      {"/ip4/172.16.0.9/tcp/18748", false, false, true},
      {"/ip4/100.64.0.1/tcp/18748", false, false, true},
      {"/ip4/127.0.0.1/tcp/18748", false, false, true},
      {"/ip4/169.254.10.20/tcp/18748", false, false, true},
      {"/ip4/192.0.2.1/tcp/18748", false, false, false},
      {"/ip4/192.0.0.8/tcp/18748", false, false, false},
      {"/ip4/192.0.0.100/tcp/18748", true, true, false},
      {"/ip4/224.0.0.251/udp/5353", false, false, false},
      {"/ip4/0.0.0.0/tcp/18748", false, false, false},
      {"/ip6/2a01:4f8::1/tcp/18748", true, true, false},
      {"/ip6/2001:db8::1/tcp/18748", false, false, false},
      {"/ip6/64:ff9b::102:304/tcp/18748", true, true, false},
      {"/ip6/64:ff9b::a00:1/tcp/18748", true, true, false},
      {"/ip6/::ffff:1.2.3.4/tcp/18748", false, false, false},
      {"/ip6/::ffff:192.168.1.1/tcp/18748", false, false, false},
      {"/ip6/fe80::1/tcp/18748", false, false, true},
      {"/ip6/fd00::1/udp/18748/quic-v1", false, false, true},
      {"/ip6/::1/tcp/18748", false, false, true},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/18748", false, false, true},
      {"/dns4/localhost/tcp/18748", false, false, true},
      {"/dns/node.localhost/tcp/18748", false, false, true},
      {"/dns4/example.com/tcp/18748", false, false, false},
      // Bounds of the tables.
      {"/ip4/192.0.0.63/tcp/1", false, false, false},
      {"/ip4/192.0.0.64/tcp/1", true, true, false},
      {"/ip4/100.127.255.255/tcp/1", false, false, true},
      {"/ip4/100.128.0.0/tcp/1", true, true, false},
      {"/ip4/1.2.3.4/udp/1/quic", false, false, false},
      {"/p2p/" + relayId(), false, false, false},
      {"/ip6zone/eth0/ip6/fd00::1/tcp/1", false, false, true},
      {"/ip6/fd00::1/tcp/1", false, false, true},
      {"/dns6/localhost.example/tcp/1", false, false, false},
      {"/dnsaddr/x.localhost", false, false, true},
      {"/dns4/.localhost/tcp/1", false, false, true},
      {"/dns4/localhostx/tcp/1", false, false, false},
  };
  for (const auto& r : rows) {
    auto a = p2p::Multiaddr::parse(r.addr);
    // Stops at the first text that does not parse, since a failed result has no address to class.
    ASSERT_TRUE(a) << r.addr << ": " << a.error().message;
    EXPECT_EQ(publicDial(*a), r.publicDial) << r.addr;
    EXPECT_EQ(directPublic(*a), r.directPublic) << r.addr;
    EXPECT_EQ(lanDialable(*a), r.lanDialable) << r.addr;
  }
}

TEST(AddressClasses, EmptyAddressIsNeither) {
  p2p::Multiaddr empty;
  EXPECT_FALSE(publicDial(empty));
  EXPECT_FALSE(lanDialable(empty));
}
