// Our AutoNAT messages against the bytes js-libp2p's AutoNAT writes.
#include <gtest/gtest.h>

#include "../support/dht_vectors.h"
#include "p2p/multiformats/multihash.h"
#include "p2p/protocols/autonat/autonat_message.h"

using namespace p2p;
using namespace p2p::autonat;

// Encoding and decoding are each held against js's bytes, because a mistake made alike in both
// would survive a plain round trip.
TEST(AutonatJsVectors, SameBytesBothWays) {
  Multiaddr tcp = *Multiaddr::parse("/ip4/11.0.0.1/tcp/18748");
  Multiaddr quic = *Multiaddr::parse("/ip4/11.0.0.1/udp/18748/quic-v1");
  Bytes peer1 = multihash::sha2_256(asBytes("peer 1"));  // the peer js was given
  struct Case {
    const char* name;
    Message m;
  };
  // Each name is also the key under which the js bytes are looked up, so renaming a case breaks
  // the lookup. The values must match what js was given, down to the port and status text.
  const Case cases[] = {
      {"dial", {MessageType::Dial, Dial{peer1, {tcp, quic}}, std::nullopt}},
      {"response_ok", {MessageType::DialResponse, std::nullopt, DialResponse{ResponseStatus::Ok, "", tcp}}},
      {"response_error",
       {MessageType::DialResponse, std::nullopt, DialResponse{ResponseStatus::DialError, "dial failed", std::nullopt}}},
      {"response_refused",
       {MessageType::DialResponse, std::nullopt, DialResponse{ResponseStatus::DialRefused, "", std::nullopt}}},
  };
  for (const auto& c : cases) {
    Bytes js = dhtvectors::bytes("autonat", c.name);
    // Compared as hex so that a failure shows the differing bytes in readable form.
    EXPECT_EQ(toHex(encode(c.m)), toHex(js)) << c.name;
    auto back = decode(js);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, c.m) << c.name;
  }
}
