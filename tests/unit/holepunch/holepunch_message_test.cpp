/*
 * Checks the hole punch message codec against fixed bytes, oversized address lists and malformed
 * bodies. The good messages go through encode and decode and are compared with the relay vectors
 * in both directions. The bad bodies are assembled field by field with the protobuf writer,
 * because they have to break rules that a Message value cannot express. Refusals are compared by
 * error id, with the message text used only for diagnostics.
 */
#include "p2p/protocols/holepunch/holepunch_message.h"

#include <gtest/gtest.h>

#include "../support/relay_vectors.h"
#include "p2p/base/protobuf.h"

using namespace p2p;
using namespace p2p::holepunch;

namespace {

Multiaddr ma(std::string_view text) { return *Multiaddr::parse(text); }

Bytes unhex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(fromHex(h, b)) << h;
  return b;
}

// Builds a raw body with the type in field 1 and each address in field 2, without validating
// either. A nullopt type leaves the field out, which is a different case from sending 0.
Bytes message(std::optional<uint64_t> type, const std::vector<Bytes>& addrs) {
  pb::Writer w;
  if (type) w.varintField(1, *type);
  for (const auto& a : addrs) w.bytesField(2, a);
  return w.take();
}

const Multiaddr kTcp = ma("/ip4/11.0.0.1/tcp/18748");
const Multiaddr kQuic = ma("/ip4/11.0.0.1/udp/18748/quic-v1");

}  // namespace

TEST(HolePunchMessage, JsBytesBothWays) {
  struct Case {
    const char* name;
    Message m;
  };
  const Case cases[] = {
      {"connect", {MessageType::Connect, {kTcp, kQuic}}},
      {"sync", {MessageType::Sync, {}}},
  };
  for (const auto& c : cases) {
    Bytes js = relayvectors::bytes("holepunch", c.name);
    EXPECT_EQ(toHex(encode(c.m)), toHex(js)) << c.name;
    auto back = decode(js);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, c.m) << c.name;
  }
}

TEST(HolePunchMessage, HundredsOfAddressesAreBounded) {
  // Two of the first three entries are no usable addresses: ff00 and the empty one. They are
  // skipped without failing the message.
  std::vector<Bytes> addrs = {unhex("ff00"), kTcp.bytes(), Bytes{}};
  while (addrs.size() < 200) addrs.push_back(ma("/ip4/11.0.1.1/tcp/" + std::to_string(2000 + addrs.size())).bytes());
  DecodeNotes notes;
  auto m = decode(message(100, addrs), &notes);
  ASSERT_TRUE(m) << m.error().message;
  // The two bad entries use up places under the cap, so they are not made up for by later
  // addresses. Kept and skipped together add up to the 200 sent.
  EXPECT_EQ(m->obsAddrs.size(), kMaxObsAddrs - 2);
  EXPECT_EQ(m->obsAddrs[0], kTcp);
  EXPECT_EQ(notes.skippedAddrs, 2 + (addrs.size() - kMaxObsAddrs));
}

TEST(HolePunchMessage, RefusesBrokenMessages) {
  pb::Writer typeAsBytes;
  // 0x64 is 100, the number of a valid type, so only the wire type of the field is wrong here.
  typeAsBytes.bytesField(1, unhex("64"));
  pb::Writer addrAsVarint;
  addrAsVarint.varintField(1, 100);
  addrAsVarint.varintField(2, 5);
  struct Case {
    const char* what;
    Bytes body;
    std::string_view id;
  };
  // In the truncated body, 08 64 is the type and 12 0a announces a ten-byte address, of which a
  // single byte follows. In the last case the address alone fills the size limit, and the field
  // headers push the body past it.
  const Case cases[] = {
      {"no type", message(std::nullopt, {kTcp.bytes()}), kErrMalformed},
      {"the zero type", message(0, {}), kErrMalformed},
      {"an unknown type", message(200, {}), kErrMalformed},
      {"type as bytes", typeAsBytes.take(), kErrMalformed},
      {"address as a number", addrAsVarint.take(), kErrMalformed},
      {"truncated", unhex("0864120a04"), kErrMalformed},
      {"too large", message(100, {Bytes(kMaxMessageSize, 1)}), kErrTooLarge},
  };
  for (const auto& c : cases) {
    auto m = decode(c.body);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().id, c.id) << c.what << ": " << m.error().message;
  }
  // The size limit holds for sending too: encoding the frame fails instead of producing one that
  // the decoder would refuse.
  Message big{MessageType::Connect, std::vector<Multiaddr>(600, kQuic)};
  auto framed = encodeFrame(big);
  ASSERT_FALSE(framed);
  EXPECT_EQ(framed.error().id, kErrTooLarge);
  auto sync = encodeFrame(Message{MessageType::Sync, {}});
  ASSERT_TRUE(sync);
  // 03 is the length prefix, 08 the tag of field 1, and ac 02 the varint 300: 0x2c + 2 * 128.
  EXPECT_EQ(toHex(*sync), "0308ac02");
}
