/*
 * Seals peer records into envelopes, opens them, and pins down which records are refused on either
 * side. Our own records make the round trip first; then the js-made envelope is opened, encoded
 * again and sealed again, and must come out byte for byte the same. Bad payloads are signed with a
 * real key, so the signature holds and the record checks are what refuse them. An address that
 * cannot be parsed is skipped and counted, while a broken address entry or one address too many
 * refuses the whole record.
 */
#include "p2p/record/peer_record.h"

#include <gtest/gtest.h>

#include "p2p/base/protobuf.h"
#include "vectors.h"
#include "../support/fixture_values.h"

using namespace p2p;
using namespace p2p::record;
using p2p::record::test::hex;
using p2p::record::test::jsVectors;

namespace {

using test_values::addr;
using test_values::freshKey;
// A record payload with raw address entries, for inputs our encoder would
// never make.
Bytes recordWithAddrs(const PeerId& id, const std::vector<Bytes>& addrs) {
  // Field 1 is the peer ID, field 2 the seq, here fixed at 1, and field 3 comes once per address.
  // Each address sits in a small message of its own, as that message's field 1.
  pb::Writer w;
  w.bytesField(1, id.bytes());
  w.varintField(2, 1);
  for (const auto& a : addrs) {
    pb::Writer info;
    info.bytesField(1, a);
    w.bytesField(3, info.bytes());
  }
  return w.take();
}

}  // namespace

TEST(PeerRecord, SealThenOpenRoundTrips) {
  auto key = freshKey();
  // 1 << 60 takes 61 bits; a seq cut to 32 bits anywhere on the way would come back as 0.
  PeerRecord rec{key.peerId(), 1ull << 60, {addr("/ip4/1.2.3.4/tcp/4001"), addr("/ip6/::1/udp/4001/quic-v1")}};
  auto sealed = sealPeerRecord(key, rec);
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(sealed->encoded, sealed->envelope.marshal());
  auto opened = openPeerRecord(sealed->encoded);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->record, rec);
  EXPECT_EQ(opened->encoded, sealed->encoded);
  EXPECT_EQ(opened->envelope.payloadType, Bytes(kPeerRecordPayloadType.begin(), kPeerRecordPayloadType.end()));
}

TEST(PeerRecord, EmptyRecordRoundTrips) {
  auto key = freshKey();
  // A seq of 0 and an empty address list are valid values, unlike a missing peer ID, which is
  // refused further down.
  auto sealed = sealPeerRecord(key, PeerRecord{key.peerId(), 0, {}});
  ASSERT_TRUE(sealed);
  auto opened = openPeerRecord(sealed->encoded);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->record.seq, 0u);
  EXPECT_TRUE(opened->record.addrs.empty());
}

TEST(PeerRecord, OpensTheOneJsMade) {
  const auto& v = jsVectors();
  auto opened = openPeerRecord(v.envelope);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->record.peerId.toBase58(), v.peerId);
  EXPECT_EQ(opened->record.seq, v.seq);  // above 2^53: no detour through a double
  // The loop indexes the opened addresses by position in the vector, so the sizes have to agree
  // before it starts.
  ASSERT_EQ(opened->record.addrs.size(), v.addrBytes.size());
  for (size_t i = 0; i < v.addrBytes.size(); ++i) {
    EXPECT_EQ(opened->record.addrs[i].bytes(), v.addrBytes[i]) << i;
    EXPECT_EQ(opened->record.addrs[i].toString(), v.addrTexts[i]) << i;
  }
  EXPECT_EQ(opened->record.marshal(), v.payload);
  EXPECT_EQ(opened->encoded, v.envelope);
}

TEST(PeerRecord, SealingJsRecordWithJsKeyGivesJsBytes) {
  // Ed25519 signatures are deterministic, so the same key and record must
  // give the very same envelope.
  const auto& v = jsVectors();
  auto key = crypto::PrivateKey::unmarshal(v.ed25519PrivateKey);
  ASSERT_TRUE(key) << key.error().message;
  auto opened = openPeerRecord(v.envelope);
  ASSERT_TRUE(opened);
  // The record comes straight out of the js envelope, so a difference in the result can only come
  // from how we encode or sign it.
  auto sealed = sealPeerRecord(*key, opened->record);
  ASSERT_TRUE(sealed) << sealed.error().message;
  // Compared as hex so that a mismatch prints as readable text.
  EXPECT_EQ(toHex(sealed->encoded), toHex(v.envelope));
}

TEST(PeerRecord, RefusesWhatJsRefuses) {
  const auto& v = jsVectors();
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(v.rejected.empty());
  for (const auto& r : v.rejected) {
    auto opened = openPeerRecord(r.envelope);
    EXPECT_FALSE(opened) << r.why;
  }
}

TEST(PeerRecord, RefusesRecordsThatDoNotHoldTogether) {
  auto key = freshKey();
  auto other = freshKey();
  // Signs any payload under the real domain and goes round sealPeerRecord, which would itself
  // refuse some of these records. It uses EXPECT because ASSERT returns without a value, which a
  // lambda returning Bytes cannot do.
  auto sealRaw = [&](BytesView payload, BytesView type = kPeerRecordPayloadType) {
    auto env = seal(key, kPeerRecordDomain, type, payload);
    EXPECT_TRUE(env);
    return env->marshal();
  };
  // Each address is valid by itself; only their number, one above the limit, is wrong.
  std::vector<Bytes> tooMany(kMaxPeerRecordAddrs + 1, addr("/ip4/1.2.3.4/tcp/1").bytes());
  pb::Writer noId;
  noId.varintField(2, 5);
  pb::Writer seqAsBytes;
  seqAsBytes.bytesField(1, key.peerId().bytes());
  seqAsBytes.bytesField(2, Bytes{1});
  pb::Writer badAddrInfo;
  badAddrInfo.bytesField(1, key.peerId().bytes());
  // The entry opens its field 1 (0x0a), announces five bytes and ends there. The entry itself is
  // broken, not just the address in it, so the record is refused and not merely shortened.
  badAddrInfo.bytesField(3, Bytes{0x0a, 0x05});

  struct Case {
    const char* name;
    Bytes envelope;
    std::string_view id;
  };
  const Case cases[] = {
      {"names another peer", sealRaw(PeerRecord{other.peerId(), 1, {}}.marshal()), kErrRecordWrongPeer},
      {"wrong payload type", sealRaw(PeerRecord{key.peerId(), 1, {}}.marshal(), Bytes{0x03, 0x02}), kErrWrongType},
      {"too many addresses", sealRaw(recordWithAddrs(key.peerId(), tooMany)), kErrRecordMalformed},
      {"no peer ID", sealRaw(noId.bytes()), kErrRecordMalformed},
      {"peer ID not a multihash", sealRaw(recordWithAddrs(PeerId(), {})), kErrRecordMalformed},
      {"seq of the wrong wire type", sealRaw(seqAsBytes.bytes()), kErrRecordMalformed},
      {"address entry cut short", sealRaw(badAddrInfo.bytes()), kErrRecordMalformed},
      {"payload not protobuf", sealRaw(Bytes{0xff}), kErrRecordMalformed},
  };
  for (const auto& c : cases) {
    auto r = openPeerRecord(c.envelope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().id, c.id) << c.name << ": " << r.error().message;
  }
}

TEST(PeerRecord, SkipsAddressesItCannotParse) {
  auto key = freshKey();
  Bytes good = addr("/ip4/1.2.3.4/tcp/4001").bytes();
  // The first three bytes are the varint 65535 (127 + 127 * 128 + 3 * 16384), read as a protocol
  // code.
  const Bytes unknownProtocol = {0xff, 0xff, 0x03, 0x00};
  // 0x04 is the code for ip4, which needs four address bytes; two follow.
  const Bytes truncated = {0x04, 0x01, 0x02};
  size_t skipped = 0;
  // Four entries go in and only the second parses, so one address is left and three are counted as
  // skipped, the empty one among them.
  auto rec = PeerRecord::unmarshal(recordWithAddrs(key.peerId(), {unknownProtocol, good, truncated, {}}), &skipped);
  ASSERT_TRUE(rec) << rec.error().message;
  ASSERT_EQ(rec->addrs.size(), 1u);
  EXPECT_EQ(rec->addrs[0].bytes(), good);
  EXPECT_EQ(skipped, 3u);
}

TEST(PeerRecord, SealRefusesRecordsItCouldNotOpen) {
  auto key = freshKey();
  auto other = freshKey();
  auto wrongPeer = sealPeerRecord(key, PeerRecord{other.peerId(), 1, {}});
  ASSERT_FALSE(wrongPeer);
  // Sealing reports the same error as opening does for a record that names another peer.
  EXPECT_EQ(wrongPeer.error().id, kErrRecordWrongPeer);
  PeerRecord big{key.peerId(), 1, std::vector<Multiaddr>(kMaxPeerRecordAddrs + 1, addr("/ip4/1.2.3.4/tcp/1"))};
  EXPECT_FALSE(sealPeerRecord(key, big));
  // Takes the list from kMaxPeerRecordAddrs + 1 down to kMaxPeerRecordAddrs, so the two calls
  // differ by a single address.
  big.addrs.pop_back();
  EXPECT_TRUE(sealPeerRecord(key, big)) << "exactly the limit is fine";
}
