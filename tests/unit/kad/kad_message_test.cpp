/*
 * Checks the DHT message codec from both ends: messages go through encode() and back through
 * decode(), while bodies written field by field with pb::Writer or as hex go into decode() alone.
 * The second way can express bad IDs, wrong wire types and overlong lists. Together the tests draw
 * the line between input that is dropped and counted in DecodeNotes and input that fails the whole
 * message with an error ID.
 */
#include "p2p/protocols/kad/kad_message.h"

#include <gtest/gtest.h>

#include "kad_support.h"
#include "p2p/base/protobuf.h"

using namespace p2p;
using namespace p2p::kad;
using kadtest::addr;
using kadtest::peer;

namespace {

Bytes unhex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(fromHex(h, b)) << h;
  return b;
}

// Writes one peer as it stands inside a list field: ID in field 1, each address in field 2,
// connection in field 3. It takes raw bytes and a plain number so that tests can write invalid
// values.
Bytes peerEntry(BytesView id, std::initializer_list<Bytes> addrs, std::optional<uint64_t> connection = {}) {
  pb::Writer w;
  w.bytesField(1, id);
  for (const auto& a : addrs) w.bytesField(2, a);
  if (connection) w.varintField(3, *connection);
  return w.take();
}

}  // namespace

TEST(KadMessage, EveryKindRoundTrips) {
  Peer full{peer(1), {addr(1), *Multiaddr::parse("/ip4/11.0.0.9/udp/18748/quic-v1")}, ConnectionType::Connected};
  Peer bare{peer(2), {}, ConnectionType::CannotConnect};
  const Message cases[] = {
      {MessageType::FindNode, peer(7).bytes(), std::nullopt, {full, bare}, {}},
      {MessageType::GetProviders, toBytes("\x12\x20" + std::string(32, 'k')), std::nullopt, {bare}, {full}},
      {MessageType::AddProvider, toBytes("key"), std::nullopt, {}, {full}},
      {MessageType::GetValue, toBytes("/pk/x"), Record{toBytes("/pk/x"), toBytes("value"), "2026-12-30T00:00:00Z"}, {full}, {}},
      {MessageType::PutValue, toBytes("/pk/x"), Record{toBytes("/pk/x"), toBytes("v"), ""}, {}, {}},
      {MessageType::PutValue, {}, std::nullopt, {}, {}},  // all defaults: an empty body
      {MessageType::Ping, {}, std::nullopt, {}, {}},
  };
  for (const auto& m : cases) {
    Bytes body = encode(m);
    auto back = decode(body);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m) << toHex(body);
  }
  // Index 5 is the PutValue case with nothing set; keep its position when adding cases.
  EXPECT_TRUE(encode(cases[5]).empty());
}

// The field numbers and wire types of the schema, written out by hand:
// type 4 (FIND_NODE), key, then one closer peer with an address and
// CONNECTED.
TEST(KadMessage, WritesTheSchemaFieldNumbers) {
  Bytes id = peer(1).bytes();
  Multiaddr a = *Multiaddr::parse("/ip4/11.0.0.1/tcp/18748");
  Message m{MessageType::FindNode, toBytes("ab"), std::nullopt, {Peer{peer(1), {a}, ConnectionType::Connected}}, {}};
  // 0a22 is field 1 with 34 bytes of ID, 1208 is field 2 with 8 bytes of address, 1801 is field 3
  // with value 1: 2 + 34 + 2 + 8 + 2 = 48 bytes.
  std::string peerHex = "0a22" + toHex(id) + "1208" + toHex(a.bytes()) + "1801";
  // 42 is field 8 as a length-delimited value (8 * 8 + 2 = 66). One length byte is enough because
  // 48 is below 128, where a varint grows to two.
  std::string want = "0804" "12026162" "42" + toHex(Bytes{uint8_t(peerHex.size() / 2)}) + peerHex;
  EXPECT_EQ(toHex(encode(m)), want);
  auto framed = encodeFrame(m);
  ASSERT_TRUE(framed);
  EXPECT_EQ(toHex(*framed), toHex(Bytes{uint8_t(want.size() / 2)}) + want);
}

TEST(KadMessage, SkipsGarbageInsidePeerListsAndKeepsTheRest) {
  Bytes good = addr(1).bytes();
  pb::Writer w;
  w.varintField(1, 4);
  // Of these four addresses only the second can be read; the other three are dropped and the peer
  // stays.
  w.bytesField(8, peerEntry(peer(1).bytes(), {unhex("ff0102"), good, Bytes{}, unhex("04010203")}));
  w.bytesField(8, peerEntry(unhex("1203aabbcc"), {good}));   // not a peer ID: the entry goes
  w.bytesField(8, peerEntry(peer(2).bytes(), {good}, 77));   // unknown connection kind: the default
  w.bytesField(9, peerEntry(Bytes{}, {good}));               // no ID at all
  DecodeNotes notes;
  auto m = decode(w.bytes(), &notes);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->closerPeers.size(), 2u);
  EXPECT_EQ(m->closerPeers[0].id, peer(1));
  EXPECT_EQ(m->closerPeers[0].addrs, std::vector<Multiaddr>{addr(1)});
  EXPECT_EQ(m->closerPeers[1].connection, ConnectionType::NotConnected);
  EXPECT_TRUE(m->providerPeers.empty());
  // The notes add up both lists: one entry of field 8 and one of field 9 had no usable ID.
  EXPECT_EQ(notes.skippedPeers, 2u);
  EXPECT_EQ(notes.skippedAddrs, 3u);
}

TEST(KadMessage, BoundsPeerListsAndAddressLists) {
  pb::Writer w;
  w.varintField(1, 4);
  // Thousands of peers in one answer, and one peer with many addresses.
  for (uint32_t i = 0; i < 1500; ++i) w.bytesField(8, peerEntry(peer(i).bytes(), {}));
  pb::Writer many;
  many.bytesField(1, peer(9999).bytes());
  for (uint32_t i = 0; i < 40; ++i) many.bytesField(2, addr(i).bytes());
  w.bytesField(9, many.bytes());
  // The body has to fit the size limit, or it would be refused as too large and the list bounds
  // would go untested. Each peer takes 38 bytes, so 1500 of them make 57000.
  ASSERT_LE(w.bytes().size(), kMaxMessageSize);
  DecodeNotes notes;
  auto m = decode(w.bytes(), &notes);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->closerPeers.size(), kMaxPeersPerList);
  // The first entries in wire order are kept and the surplus is counted as skipped.
  EXPECT_EQ(m->closerPeers.front().id, peer(0));
  EXPECT_EQ(notes.skippedPeers, 1500 - kMaxPeersPerList);
  ASSERT_EQ(m->providerPeers.size(), 1u);
  EXPECT_EQ(m->providerPeers[0].addrs.size(), kMaxAddrsPerPeer);
  EXPECT_EQ(notes.skippedAddrs, 40 - kMaxAddrsPerPeer);
}

TEST(KadMessage, RefusesBrokenMessages) {
  auto withField = [](auto fill) {
    pb::Writer w;
    fill(w);
    return w.take();
  };
  struct Case {
    const char* what;
    Bytes body;
    std::string_view id;
  };
  // 08 is a tag without its value, 1205ab announces five bytes and brings one, and 0b asks for
  // wire type 3. A nested peer that can't be parsed fails the whole message, unlike a well-formed
  // peer with a bad ID, which is only dropped.
  const Case cases[] = {
      {"over the size limit", Bytes(kMaxMessageSize + 1, 0), kErrTooLarge},
      {"truncated tag", unhex("08"), kErrMalformed},
      {"length past the end", unhex("1205ab"), kErrMalformed},
      {"unknown message type", withField([](pb::Writer& w) { w.varintField(1, 6); }), kErrMalformed},
      {"type as bytes", withField([](pb::Writer& w) { w.bytesField(1, toBytes("x")); }), kErrMalformed},
      {"key as varint", withField([](pb::Writer& w) { w.varintField(2, 1); }), kErrMalformed},
      {"key too long", withField([](pb::Writer& w) { w.bytesField(2, Bytes(kMaxKeySize + 1, 1)); }), kErrMalformed},
      {"record not a message", withField([](pb::Writer& w) { w.bytesField(3, unhex("0aff")); }), kErrMalformed},
      {"peer not a message", withField([](pb::Writer& w) { w.bytesField(8, unhex("0a05")); }), kErrMalformed},
      {"peer addr as varint",
       withField([](pb::Writer& w) {
         pb::Writer p;
         p.bytesField(1, kadtest::peer(1).bytes());
         p.varintField(2, 3);
         w.bytesField(8, p.bytes());
       }),
       kErrMalformed},
      {"group wire type", unhex("0b"), kErrMalformed},
  };
  for (const auto& c : cases) {
    auto m = decode(c.body);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().id, c.id) << c.what << ": " << m.error().message;
  }
}

TEST(KadMessage, IgnoresFieldsItDoesNotUse) {
  pb::Writer w;
  w.varintField(1, 3);
  w.varintField(10, 5);                   // clusterLevelRaw
  w.bytesField(33, toBytes("future"));    // a later field
  // The key comes after the unknown fields, so the decoder has to step over them exactly to find
  // it.
  w.bytesField(2, toBytes("k"));
  auto m = decode(w.bytes());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->type, MessageType::GetProviders);
  EXPECT_EQ(m->key, toBytes("k"));
}

TEST(KadMessage, RefusesToFrameAnOversizedMessage) {
  Message m;
  // The value alone uses up the whole limit, so the tags, lengths and key push the message over
  // it.
  m.record = Record{toBytes("/pk/x"), Bytes(kMaxMessageSize, 7), ""};
  auto f = encodeFrame(m);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().id, kErrTooLarge);
}
