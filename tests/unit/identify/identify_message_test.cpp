/*
 * Checks the identify message codec against bytes made by js-libp2p, against its own output and
 * against hand-built protobuf bodies. Decoding treats trouble at two levels: an unusable entry is
 * skipped and counted in DecodeNotes, while broken protobuf, a wrong wire type or an exceeded
 * limit fails the whole message. encode gives the bare body, and encodeFrame puts a varint length
 * before it and refuses what is too large to send.
 */
#include "p2p/protocols/identify/identify_message.h"

#include <gtest/gtest.h>

#include "p2p/base/protobuf.h"
#include "support.h"

using namespace p2p;
using namespace p2p::identify;
using namespace p2p::identify::test;

namespace {

// Holds the plain fields of kJsMessage but not its signed record, so the comparison with the
// decoded js message goes field by field instead of using ==.
Message fullMessage() {
  Message m;
  m.protocolVersion = "ipfs/0.1.0";
  m.agentVersion = "js-libp2p/3.6.2 UserAgent=v20";
  m.publicKey = hex(kJsPublicKey);
  m.listenAddrs = {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip6/::1/udp/4001/quic-v1")};
  m.observedAddr = addr("/ip4/192.0.2.7/tcp/50123");
  m.protocols = {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0"};
  return m;
}

}  // namespace

TEST(IdentifyMessage, DecodesWhatJsSends) {
  Bytes js = hex(kJsMessage);
  DecodeNotes notes;
  auto m = decode(js, &notes);
  ASSERT_TRUE(m) << m.error().message;
  Message want = fullMessage();
  EXPECT_EQ(m->protocolVersion, want.protocolVersion);
  EXPECT_EQ(m->agentVersion, want.agentVersion);
  EXPECT_EQ(m->publicKey, want.publicKey);
  EXPECT_EQ(m->listenAddrs, want.listenAddrs);
  EXPECT_EQ(m->observedAddr, want.observedAddr);
  EXPECT_EQ(m->protocols, want.protocols);
  ASSERT_TRUE(m->signedPeerRecord);
  EXPECT_EQ(notes.skippedAddrs + notes.skippedProtocols + notes.skippedStrings, 0u);
  // And we write the same bytes, field for field and in js's order.
  EXPECT_EQ(toHex(encode(*m)), toHex(js));
}

TEST(IdentifyMessage, RoundTripsPartialMessages) {
  Message onlyProtocols;
  onlyProtocols.protocols = {"/a/1", "/b/1"};
  Message onlyAddrs;
  onlyAddrs.listenAddrs = {addr("/dns4/example.com/tcp/443/wss")};
  Message emptyStrings;  // present-but-empty differs from absent
  emptyStrings.agentVersion = "";
  emptyStrings.protocolVersion = "";
  Message onlyRecord;
  // Not a valid envelope. The codec carries record bytes through unexamined; judging them is left
  // to applyToPeerStore.
  onlyRecord.signedPeerRecord = Bytes{1, 2, 3};
  // The default Message covers the case where no field is set: it must decode without error and
  // compare equal.
  for (const Message& m : {Message{}, fullMessage(), onlyProtocols, onlyAddrs, emptyStrings, onlyRecord}) {
    auto back = decode(encode(m));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m);
  }
}

TEST(IdentifyMessage, SkipsEntriesItCannotUse) {
  // Field numbers used below: 2 is a listen address, 3 a protocol, 4 the observed address and 6
  // the agent version.
  pb::Writer w;
  w.bytesField(2, addr("/ip4/1.2.3.4/tcp/1").bytes());
  w.bytesField(2, Bytes{0xff, 0xff, 0x03, 0x00});  // unknown protocol code
  w.bytesField(2, Bytes{0x04, 0x01});              // value cut short
  w.bytesField(2, Bytes{});                        // empty
  w.bytesField(4, Bytes{0x06});                    // observed: tcp without port
  w.stringField(3, "/ok/1");
  w.stringField(3, "");
  w.bytesField(3, Bytes{'/', 0xc0, 0xaf});  // overlong UTF-8
  w.bytesField(6, Bytes{'a', 0xff});
  w.varintField(7, 1);                    // unknown fields, any wire type
  w.bytesField(100, Bytes{9, 9});
  DecodeNotes notes;
  auto m = decode(w.bytes(), &notes);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->listenAddrs, std::vector<Multiaddr>{addr("/ip4/1.2.3.4/tcp/1")});
  EXPECT_FALSE(m->observedAddr);
  EXPECT_EQ(m->protocols, std::vector<std::string>{"/ok/1"});
  EXPECT_FALSE(m->agentVersion);
  // Three of the four listen addresses plus the observed address, which shares this counter.
  EXPECT_EQ(notes.skippedAddrs, 4u);
  // The empty name and the one with invalid UTF-8.
  EXPECT_EQ(notes.skippedProtocols, 2u);
  // The agent version. The unknown fields 7 and 100 are passed over without being counted
  // anywhere.
  EXPECT_EQ(notes.skippedStrings, 1u);
}

TEST(IdentifyMessage, RefusesMalformedOrOversizedMessages) {
  // Builds a body that holds the same field n times, to land exactly on a count limit or one past
  // it.
  auto repeated = [](uint32_t field, size_t n, BytesView value) {
    pb::Writer w;
    for (size_t i = 0; i < n; ++i) w.bytesField(field, value);
    return w.take();
  };
  Bytes tcp = addr("/ip4/1.2.3.4/tcp/1").bytes();
  pb::Writer addrsAsVarint;
  addrsAsVarint.varintField(2, 5);
  pb::Writer huge;
  // The value alone fills the limit, so its tag and length bytes push the body over.
  huge.bytesField(6, Bytes(kMaxMessageSize, 'a'));
  struct Case {
    const char* name;
    Bytes body;
    std::string_view id;
  };
  // 0x12 is field 2 with wire type 2 (2 * 8 + 2); it announces 5 bytes and only one follows. 0x13
  // is the same field with wire type 3, the start of a group.
  const Case cases[] = {
      {"length past the end", {0x12, 0x05, 0x04}, kErrMalformed},
      {"group wire type", {0x13}, kErrMalformed},
      {"known field with the wrong wire type", addrsAsVarint.bytes(), kErrMalformed},
      {"too many protocols", repeated(3, kMaxProtocols + 1, asBytes("/p")), kErrMalformed},
      // Unusable entries still count: they cost as much to look at.
      {"too many addresses", repeated(2, kMaxListenAddrs + 1, Bytes{0xff}), kErrMalformed},
      {"over the size limit", huge.bytes(), kErrTooLarge},
  };
  for (const auto& c : cases) {
    auto m = decode(c.body);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().id, c.id) << c.name << ": " << m.error().message;
  }
  // Together with the cases above, this pins the limit from both sides: kMaxProtocols entries pass
  // and one more fails.
  EXPECT_TRUE(decode(repeated(3, kMaxProtocols, asBytes("/p")))) << "exactly the limit is fine";
  EXPECT_TRUE(decode(repeated(2, kMaxListenAddrs, tcp)));
}

TEST(IdentifyMessage, FrameIsLengthPrefixedAndBoundedForPeers) {
  Message m = fullMessage();
  auto frame = encodeFrame(m);
  ASSERT_TRUE(frame);
  Bytes body = encode(m);
  // Yields the value and the number of bytes it took up, so second is the offset at which the body
  // starts.
  auto prefix = pb::readVarint(*frame);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->first, body.size());
  EXPECT_EQ(Bytes(frame->begin() + long(prefix->second), frame->end()), body);

  Message big;
  // As long as the send limit by itself, so the field header takes the body past it.
  big.agentVersion = std::string(kMaxSendSize, 'x');
  auto tooBig = encodeFrame(big);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().id, kErrTooLarge);
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The pair around U+10FFFF marks the upper bound: f4 8f bf bf is the last code point and f4 90
  // 80 80 the first one beyond it. In the last case 0xc3 needs a continuation byte from 0x80 to
  // 0xbf, but '(' is 0x28.
  const Case cases[] = {
      {"", true},
      {"/ipfs/id/1.0.0", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"\xc3", false},                  // cut short
      {"\xe2\x82", false},
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"\xff", false},
      {"\x80", false},                  // lone continuation byte
      {"a\xc3(", false},
  };
  // Failures are printed as hex, because the rejected texts are not printable.
  for (const auto& c : cases) EXPECT_EQ(isUtf8(c.text), c.ok) << toHex(asBytes(c.text));
}
