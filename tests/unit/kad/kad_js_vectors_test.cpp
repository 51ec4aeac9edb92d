// Our DHT messages against the bytes js-libp2p's DHT writes for the same
// messages: equal bytes when we encode, equal messages when we decode.
#include <gtest/gtest.h>

#include "../support/dht_vectors.h"
#include "kad_support.h"
#include "p2p/protocols/kad/kad_message.h"
#include "p2p/protocols/kad/rendezvous_key.h"

using namespace p2p;
using namespace p2p::kad;
using kadtest::peer;

namespace {

// The stored vectors contain these two addresses, so changing either one breaks the byte
// comparison below.
const Multiaddr kTcp = *Multiaddr::parse("/ip4/11.0.0.1/tcp/18748");
const Multiaddr kQuic = *Multiaddr::parse("/ip4/11.0.0.1/udp/18748/quic-v1");

// The namespace is followed by the raw bytes of the peer ID, not its text form: 4 + 34 = 38 bytes
// for a sha2-256 ID.
Bytes pkKey() {
  Bytes k = toBytes("/pk/");
  append(k, peer(1).bytes());
  return k;
}

}  // namespace

TEST(KadJsVectors, SameBytesBothWays) {
  // The message key is only the multihash of the rendezvous CID; the last test checks the whole
  // CID.
  Bytes rendezvous = rendezvousKey(dhtvectors::text("rendezvous", "namespace")).multihash();
  Record record{pkKey(), toBytes("value"), "2026-12-30T00:00:00.000Z"};
  struct Case {
    const char* name;
    Message m;
  };
  // Each name picks its vector from the "dht" group, so a name and its message have to change
  // together.
  const Case cases[] = {
      {"find_node_request", {MessageType::FindNode, peer(7).bytes(), std::nullopt, {}, {}}},
      {"find_node_answer",
       {MessageType::FindNode,
        peer(7).bytes(),
        std::nullopt,
        {Peer{peer(1), {kTcp, kQuic}, ConnectionType::Connected}, Peer{peer(2), {}, ConnectionType::NotConnected}},
        {}}},
      {"get_providers_request", {MessageType::GetProviders, rendezvous, std::nullopt, {}, {}}},
      {"get_providers_answer",
       {MessageType::GetProviders, rendezvous, std::nullopt, {Peer{peer(2), {kQuic}, {}}}, {Peer{peer(3), {kTcp}, {}}}}},
      {"add_provider", {MessageType::AddProvider, rendezvous, std::nullopt, {}, {Peer{peer(1), {kTcp, kQuic}, {}}}}},
      {"put_value", {MessageType::PutValue, pkKey(), record, {}, {}}},
      {"get_value_request", {MessageType::GetValue, pkKey(), std::nullopt, {}, {}}},
  };
  for (const auto& c : cases) {
    Bytes js = dhtvectors::bytes("dht", c.name);
    EXPECT_EQ(toHex(encode(c.m)), toHex(js)) << c.name;
    // Decoding starts from the js bytes, not from our own output, so a mistake shared by encode
    // and decode can't cancel out.
    auto back = decode(js);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, c.m) << c.name;
  }
}

TEST(KadJsVectors, RendezvousKeyIsJsOwn) {
  Cid key = rendezvousKey(dhtvectors::text("rendezvous", "namespace"));
  EXPECT_EQ(key.toString(), dhtvectors::text("rendezvous", "cid"));
  EXPECT_EQ(toHex(key.bytes()), dhtvectors::text("rendezvous", "bytes"));
}
