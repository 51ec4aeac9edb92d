/*
 * Checks the AutoNAT message codec with round trips, with bytes written out by hand, and with
 * messages assembled field by field so that they can be wrong. The assembled ones bypass encode,
 * which starts from typed messages and so cannot leave out a status or carry a broken address. The
 * cases draw one line throughout: an unreadable address costs only that address, while a missing
 * or unknown type or status refuses the whole message. Refusals are compared by error id, not by
 * text.
 */
#include "p2p/protocols/autonat/autonat_message.h"

#include <gtest/gtest.h>

#include "p2p/base/protobuf.h"
#include "p2p/multiformats/multihash.h"

using namespace p2p;
using namespace p2p::autonat;

namespace {

// Bad hex is recorded as a test failure, but the helper still returns and the test goes on.
Bytes unhex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(fromHex(h, b)) << h;
  return b;
}

Multiaddr ma(std::string_view text) { return *Multiaddr::parse(text); }

// Built from the inside out, since a nested message is written with its length and must be
// complete first. The addresses go in as raw bytes, so they need not be valid.
Bytes dialWithAddrs(const std::vector<Bytes>& addrs) {
  pb::Writer peer;
  peer.bytesField(1, multihash::sha2_256(toBytes("p")));
  for (const auto& a : addrs) peer.bytesField(2, a);
  pb::Writer dial;
  dial.bytesField(1, peer.bytes());
  pb::Writer m;
  m.varintField(1, 0);
  m.bytesField(2, dial.bytes());
  return m.take();
}

}  // namespace

TEST(AutonatMessage, RoundTrips) {
  const Message cases[] = {
      {MessageType::Dial, Dial{multihash::sha2_256(toBytes("p")), {ma("/ip4/11.0.0.1/tcp/4001"), ma("/ip4/11.0.0.1/udp/4001/quic-v1")}}, std::nullopt},
      {MessageType::Dial, Dial{{}, {}}, std::nullopt},
      {MessageType::DialResponse, std::nullopt, DialResponse{ResponseStatus::Ok, "", ma("/ip4/11.0.0.1/tcp/4001")}},
      {MessageType::DialResponse, std::nullopt, DialResponse{ResponseStatus::DialError, "all dials failed", std::nullopt}},
      {MessageType::DialResponse, std::nullopt, DialResponse{ResponseStatus::DialRefused, "", std::nullopt}},
      {MessageType::DialResponse, std::nullopt, DialResponse{ResponseStatus::BadRequest, "", std::nullopt}},
      {MessageType::DialResponse, std::nullopt, DialResponse{ResponseStatus::InternalError, "", std::nullopt}},
  };
  // The Dial with no peer ID and no addresses must come back as a dial that is present but empty,
  // not as a missing one.
  for (const auto& m : cases) {
    auto back = decode(encode(m));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m) << toHex(encode(m));
  }
}

// The schema written out by hand: type, then the nested Dial > PeerInfo;
// type, then DialResponse with status 100 and a text.
TEST(AutonatMessage, WritesTheSchemaFieldNumbers) {
  Multiaddr a = ma("/ip4/11.0.0.1/tcp/4001");  // 04 0b000001 06 0fa1
  Message dial{MessageType::Dial, Dial{unhex("0011"), {a}}, std::nullopt};
  // Type 0 is written out, not dropped as a default. The lengths nest: 4 bytes of peer ID field
  // and 10 of address field make 0e (14), and the two bytes of header before them make 10 (16).
  EXPECT_EQ(toHex(encode(dial)), "0800" "1210" "0a0e" "0a020011" "1208" + toHex(a.bytes()));
  Message resp{MessageType::DialResponse, std::nullopt, DialResponse{ResponseStatus::DialError, "no", std::nullopt}};
  // 64 is 100 in hex, the status; 06 covers its two bytes and the four of the text field.
  EXPECT_EQ(toHex(encode(resp)), "0801" "1a06" "0864" "12026e6f");
  auto framed = encodeFrame(resp);
  ASSERT_TRUE(framed);
  // The leading 0a is the frame's length, 10 bytes, and not a field tag.
  EXPECT_EQ(toHex(*framed), "0a0801" "1a06" "0864" "12026e6f");
}

TEST(AutonatMessage, SkipsGarbageAndSurplusAddresses) {
  // Three of these are unreadable: an unknown protocol, an empty address, and a TCP part with one
  // port byte where two are needed. The readable one among them must end up first in the result.
  std::vector<Bytes> addrs = {unhex("ff00"), ma("/ip4/11.0.0.1/tcp/1").bytes(), Bytes{}, unhex("0601")};
  for (int i = 0; i < 50; ++i) addrs.push_back(ma("/ip4/11.0.0.2/tcp/" + std::to_string(1000 + i)).bytes());
  DecodeNotes notes;
  auto m = decode(dialWithAddrs(addrs), &notes);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_TRUE(m->dial);
  EXPECT_EQ(m->dial->addrs.size(), kMaxDialAddrs);
  EXPECT_EQ(m->dial->addrs[0], ma("/ip4/11.0.0.1/tcp/1"));
  // The three unreadable ones plus the readable ones past the cap: 1 + 50 = 51, less those kept.
  EXPECT_EQ(notes.skippedAddrs, 3u + (51 - kMaxDialAddrs));
}

TEST(AutonatMessage, RefusesBrokenMessages) {
  // Wraps a response body in a valid type and field, so that only what `fill` writes can be the
  // cause of the refusal.
  auto response = [](auto fill) {
    pb::Writer r;
    fill(r);
    pb::Writer m;
    m.varintField(1, 1);
    m.bytesField(3, r.bytes());
    return m.take();
  };
  struct Case {
    const char* what;
    Bytes body;
    std::string_view id;
  };
  // In "dial not a message" the announced 3 bytes are all there but do not parse; in "truncated"
  // the dial announces 10 bytes and only 2 follow.
  const Case cases[] = {
      {"too large", Bytes(kMaxMessageSize + 1, 0), kErrTooLarge},
      {"empty: no type", Bytes{}, kErrMalformed},
      {"unknown type", unhex("0802"), kErrMalformed},
      {"DIAL without a dial", unhex("0800"), kErrMalformed},
      {"DIAL_RESPONSE without a response", unhex("0801"), kErrMalformed},
      // A missing status must not read as OK: that would be a verdict.
      {"response without a status", response([](pb::Writer& r) { r.stringField(2, "x"); }), kErrMalformed},
      {"unknown status", response([](pb::Writer& r) { r.varintField(1, 102); }), kErrMalformed},
      {"status as bytes", response([](pb::Writer& r) { r.bytesField(1, toBytes("0")); }), kErrMalformed},
      {"dial not a message", unhex("08001203ffffff"), kErrMalformed},
      {"truncated", unhex("0800120a0a08"), kErrMalformed},
  };
  for (const auto& c : cases) {
    auto m = decode(c.body);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().id, c.id) << c.what << ": " << m.error().message;
  }
}

TEST(AutonatMessage, AnUnreadableAddressLeavesTheStatus) {
  pb::Writer r;
  r.varintField(1, 0);
  // The response's address field, holding bytes that are no multiaddr. Status 0 before it is Ok,
  // and that verdict must survive while the address is left empty.
  r.bytesField(3, unhex("ffff"));
  pb::Writer m;
  m.varintField(1, 1);
  m.bytesField(3, r.bytes());
  auto back = decode(m.bytes());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->response->status, ResponseStatus::Ok);
  EXPECT_FALSE(back->response->addr);
}
