/*
 * Checks which source addresses onLocalLink accepts as coming from an interface's own link: those
 * inside one of its prefixes, and IPv6 link-local ones although no prefix lists them.
 */
#include <gtest/gtest.h>

#include "p2p/discovery/mdns/link_interfaces.h"

namespace p2p::mdns {
namespace {

TEST(LocalLink, OnlyPacketsFromTheInterfacesOwnPrefixesCount) {
  LinkInterface eth{3, "eth0", {{false, {192, 168, 1, 20}, 24}, {true, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20}, 64}}};
  struct Case {
    Bytes source;
    bool onLink;
  };
  // Link-local is fe80::/10: febf still shares those ten bits, fec0 does not. A source of three
  // bytes is no IP address and counts as off-link.
  const Case cases[] = {
      {{192, 168, 1, 7}, true},
      {{192, 168, 1, 20}, true},  // ourselves, looped back
      {{192, 168, 2, 7}, false},
      {{10, 0, 0, 1}, false},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
      {{0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {{0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {{0xfd, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9}, true},
      {{0xfd, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}, false},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {{1, 2, 3}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(onLocalLink(eth, c.source), c.onLink) << toHex(c.source);
  LinkInterface v4only{4, "eth1", {{false, {10, 9, 0, 1}, 16}}};
  // An IPv4-only interface has no prefix that an IPv6 source could match.
  EXPECT_FALSE(onLocalLink(v4only, Bytes{0xfd, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_TRUE(onLocalLink(v4only, Bytes{10, 9, 255, 254}));
}

}  // namespace
}  // namespace p2p::mdns
