/*
 * Tests the ALPN name list in both directions and the server's choice from it. encodeAlpnOffer()
 * turns muxer names into the wire form, parseAlpnList() reads that form back, and chooseProtocol()
 * takes the server's muxers and the client's parsed names. The refusal tables check only that a
 * call fails, not which error it gives.
 */
#include "p2p/security/tls/alpn.h"

#include <gtest/gtest.h>

using namespace p2p;
using namespace p2p::tls;

namespace {

TEST(Alpn, OfferEndsWithLibp2p) {
  auto wire = encodeAlpnOffer({"/yamux/1.0.0", "/mplex/6.7.0"});
  ASSERT_TRUE(wire);
  auto names = parseAlpnList(*wire);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string_view>{"/yamux/1.0.0", "/mplex/6.7.0", "libp2p"}));
  auto bare = encodeAlpnOffer({});
  ASSERT_TRUE(bare);
  // With no muxers the offer is a single entry: the length byte 06, then the six letters of
  // "libp2p".
  EXPECT_EQ(toHex(*bare), "066c69627032" "70");
}

TEST(Alpn, RefusesUnusableMuxerLists) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"empty name", {""}},
      {"name over 255 bytes", {std::string(256, 'm')}},
      {"libp2p listed as a muxer", {"libp2p"}},
      {"duplicate", {"/yamux/1.0.0", "/yamux/1.0.0"}},
      {"too many", std::vector<std::string>(kMaxMuxers + 1, "x")},
  };
  for (const auto& [name, muxers] : cases) EXPECT_FALSE(encodeAlpnOffer(muxers)) << name;
  std::vector<std::string> many;
  for (size_t i = 0; i < kMaxMuxers; ++i) many.push_back("/m/" + std::to_string(i));
  // The accepted side of both limits at once: exactly kMaxMuxers distinct names, one of them 255
  // bytes long, the most a one-byte length can state.
  many.back() = std::string(255, 'm');
  EXPECT_TRUE(encodeAlpnOffer(many));
}

TEST(Alpn, RefusesMalformedLists) {
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"zero-length name", {0x00}},
      {"name past the end", {0x03, 'a', 'b'}},
      {"good then zero-length", {0x01, 'a', 0x00}},
  };
  for (const auto& [name, wire] : cases) EXPECT_FALSE(parseAlpnList(wire)) << name;
}

TEST(Alpn, ServerPicksTheClientsFavouriteItSupports) {
  struct Case {
    std::vector<std::string> server;
    std::vector<std::string_view> offer;
    const char* pick;  // nullptr: nothing in common
  };
  // The client's order decides: a server listing mplex first still picks yamux when the client
  // puts yamux first. "libp2p" matches although no server lists it, but it must be in the offer,
  // so h2 and http/1.1 alone give nothing.
  const Case cases[] = {
      {{"/yamux/1.0.0"}, {"/yamux/1.0.0", "libp2p"}, "/yamux/1.0.0"},
      {{"/yamux/1.0.0"}, {"libp2p"}, "libp2p"},
      {{}, {"/yamux/1.0.0", "libp2p"}, "libp2p"},
      {{"/mplex/6.7.0", "/yamux/1.0.0"}, {"/yamux/1.0.0", "/mplex/6.7.0", "libp2p"}, "/yamux/1.0.0"},
      {{"/yamux/1.0.0", "/mplex/6.7.0"}, {"/mplex/6.7.0", "/yamux/1.0.0", "libp2p"}, "/mplex/6.7.0"},
      {{"/mplex/6.7.0"}, {"/yamux/1.0.0", "libp2p"}, "libp2p"},
      {{"/yamux/1.0.0"}, {"h2", "http/1.1"}, nullptr},
      {{"/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
  };
  for (const auto& c : cases) {
    auto pick = chooseProtocol(c.server, c.offer);
    if (c.pick == nullptr) {
      EXPECT_FALSE(pick);
    } else {
      ASSERT_TRUE(pick) << c.pick;
      EXPECT_EQ(*pick, c.pick);
    }
  }
}

}  // namespace
