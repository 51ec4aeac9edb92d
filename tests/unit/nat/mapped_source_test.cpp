// Which listen addresses a gateway maps, and which mapped addresses we
// advertise.
#include <gtest/gtest.h>

#include "p2p/net/nat/mapped_source.h"

using namespace p2p;
using namespace p2p::nat;
using namespace std::chrono_literals;

// Follows a listen address to the address a peer could dial, in three steps: which listeners yield
// a mapping key, which external IPv4 addresses count as public, and how MappedSource joins the
// two. In the last test a callback supplies the listen addresses and update() hands over the
// external address with its mappings. Each query passes its own time, so expiry is checked without
// waiting.
TEST(MappedSource, MapsIpv4TcpAndQuicListenersOnly) {
  struct Case {
    std::string listen;
    std::optional<MappingKey> key;
  } cases[] = {
      {"/ip4/0.0.0.0/tcp/4001", MappingKey{Protocol::Tcp, 4001}},
      {"/ip4/192.168.1.2/udp/4001/quic-v1", MappingKey{Protocol::Udp, 4001}},
      {"/ip4/127.0.0.1/tcp/4001", std::nullopt},
      {"/ip6/::/tcp/4001", std::nullopt},
      {"/ip4/0.0.0.0/tcp/4001/ws", std::nullopt},
      {"/ip4/0.0.0.0/udp/4001", std::nullopt},
      {"/ip4/0.0.0.0/udp/4001/quic-v1/webtransport", std::nullopt},
      {"/ip4/0.0.0.0/tcp/0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    // The parse result is dereferenced unchecked, so each string must be a valid multiaddr, even
    // one that yields no key.
    EXPECT_EQ(mappingFor(*Multiaddr::parse(c.listen)), c.key);
  }
}

TEST(MappedSource, OnlyPublicExternalAddressesCount) {
  struct Case {
    Ipv4 ip;
    bool isPublic;
  } cases[] = {
      {{11, 0, 0, 1}, true},     {{8, 8, 8, 8}, true},       {{172, 32, 0, 1}, true},
      {{100, 128, 0, 1}, true},  {{10, 1, 2, 3}, false},     {{192, 168, 1, 1}, false},
      {{172, 16, 0, 1}, false},  {{172, 31, 255, 1}, false}, {{100, 64, 0, 1}, false},
      {{127, 0, 0, 1}, false},   {{169, 254, 1, 1}, false},  {{0, 0, 0, 0}, false},
      {{224, 0, 0, 251}, false}, {{255, 255, 255, 255}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(textOf(c.ip));
    EXPECT_EQ(isPublicIpv4(c.ip), c.isPublic);
  }
}

TEST(MappedSource, AdvertisesGrantedUnexpiredMappingsAtTheExternalAddress) {
  std::vector<Multiaddr> listen = {*Multiaddr::parse("/ip4/0.0.0.0/tcp/4001"),
                                   *Multiaddr::parse("/ip4/0.0.0.0/udp/4001/quic-v1"),
                                   *Multiaddr::parse("/ip4/127.0.0.1/tcp/4002")};
  // The callback captures the vector by reference, so listen must outlive source.
  MappedSource source([&] { return listen; });
  const auto t0 = Clock::time_point() + 1000h;
  EXPECT_TRUE(source.addrs(t0).empty());  // nothing known yet

  // The TCP grant moves port 4001 to 40001, so the result must carry the granted port, not the
  // listening one. A mapping with nullopt has no end.
  source.update(Ipv4{11, 0, 0, 1}, {{{Protocol::Tcp, 4001}, 40001, t0 + 1h}, {{Protocol::Udp, 4001}, 4001, std::nullopt}});
  std::vector<Multiaddr> both = {*Multiaddr::parse("/ip4/11.0.0.1/tcp/40001"),
                                 *Multiaddr::parse("/ip4/11.0.0.1/udp/4001/quic-v1")};
  EXPECT_EQ(source.addrs(t0), both);
  EXPECT_EQ(source.addrs(t0 + 1h), std::vector<Multiaddr>{both[1]});  // the TCP lease ended

  source.update(Ipv4{192, 168, 0, 1}, {{{Protocol::Tcp, 4001}, 4001, std::nullopt}});
  EXPECT_TRUE(source.addrs(t0).empty());  // behind another NAT: no one can dial it
}
