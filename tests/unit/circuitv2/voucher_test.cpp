/*
 * Checks how relay vouchers are sealed, opened and parsed. The fixture supplies a relay key, an
 * unrelated key and one valid voucher, which the tests copy and alter. Opening tests hand an
 * envelope to openVoucher with the expected relay, the expected peer and a time, then compare the
 * error id, so a refusal for the wrong reason also fails. The last test calls Voucher::unmarshal
 * directly, with no envelope or signature involved.
 */
#include "p2p/protocols/circuitv2/voucher.h"

#include <gtest/gtest.h>

#include "circuit_support.h"
#include "p2p/base/protobuf.h"
#include "p2p/record/envelope.h"
#include "p2p/record/peer_record.h"

using namespace p2p;
using namespace p2p::circuitv2;
using relaytest::peer;
using relaytest::relayKey;

namespace {

const uint64_t kExpiration = 1798675200;
// One minute before expiry, so cases that are not about time cannot fail on it; adding two hours
// lands 7140 seconds past expiry.
const WallClock::time_point kBefore = WallClock::time_point(std::chrono::seconds(kExpiration - 60));

struct VoucherChecks : ::testing::Test {
  crypto::PrivateKey relay = relayKey();
  crypto::PrivateKey other = *crypto::PrivateKey::generateEd25519();
  PeerId self = peer(1);
  // Must stay below relay and self: members initialise in declaration order and this one reads
  // both.
  Voucher good{relay.peerId(), self, kExpiration};

  // Goes through record::seal because sealVoucher refuses a voucher that names another relay. The
  // defaults are the correct domain and type, so a case can spoil just one of them.
  Bytes sealedBy(const crypto::PrivateKey& key, const Voucher& v, std::string_view domain = kVoucherDomain,
                 BytesView type = kVoucherPayloadType) {
    return record::seal(key, domain, type, v.marshal())->marshal();
  }
};

}  // namespace

TEST_F(VoucherChecks, OpensAGoodVoucher) {
  auto sealed = sealVoucher(relay, good);
  ASSERT_TRUE(sealed) << sealed.error().message;
  auto v = openVoucher(*sealed, relay.peerId(), self, kBefore);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, good);
}

TEST_F(VoucherChecks, RefusesEveryWrongVoucher) {
  Voucher forOther = good;
  forOther.peer = peer(2);
  Voucher namesOtherRelay = good;
  namesOtherRelay.relay = other.peerId();
  // A valid voucher with field 9 appended, so only the extra field can cause the refusal.
  pb::Writer extra;
  extra.raw(good.marshal());
  extra.varintField(9, 1);
  struct Case {
    const char* what;
    Bytes envelope;
    WallClock::time_point now;
    std::string_view id;
  };
  // Expiry is exclusive: a time equal to the expiration is already too late.
  const Case cases[] = {
      {"signed by another key", sealedBy(other, good), kBefore, kErrVoucherWrongRelay},
      {"signed and named by another relay", sealedBy(other, namesOtherRelay), kBefore, kErrVoucherWrongRelay},
      {"our relay's key naming another relay", sealedBy(relay, namesOtherRelay), kBefore, kErrVoucherWrongRelay},
      {"issued to another peer", sealedBy(relay, forOther), kBefore, kErrVoucherWrongPeer},
      {"at its expiration", sealedBy(relay, good), WallClock::time_point(std::chrono::seconds(kExpiration)),
       kErrVoucherExpired},
      {"after its expiration", sealedBy(relay, good), kBefore + std::chrono::hours(2), kErrVoucherExpired},
      {"a peer record's payload type", sealedBy(relay, good, kVoucherDomain, record::kPeerRecordPayloadType), kBefore,
       record::kErrWrongType},
      {"signed for the peer record domain", sealedBy(relay, good, record::kPeerRecordDomain), kBefore,
       record::kErrBadSignature},
      {"payload with an unknown field", record::seal(relay, kVoucherDomain, kVoucherPayloadType, extra.bytes())->marshal(),
       kBefore, kErrVoucherMalformed},
      {"payload that is not a voucher",
       record::seal(relay, kVoucherDomain, kVoucherPayloadType, toBytes("\xff"))->marshal(), kBefore,
       kErrVoucherMalformed},
      {"not an envelope", toBytes("garbage"), kBefore, record::kErrMalformed},
  };
  for (const auto& c : cases) {
    auto v = openVoucher(c.envelope, relay.peerId(), self, c.now);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().id, c.id) << c.what << ": " << v.error().message;
  }
}

TEST_F(VoucherChecks, TamperedPayloadFailsTheSignature) {
  // Swaps the payload but keeps the old signature; relay, peer and time still match, leaving the
  // signature as the only thing wrong.
  auto e = *record::decodeEnvelope(*sealVoucher(relay, good));
  Voucher later = good;
  later.expiration += 3600;
  e.payload = later.marshal();
  auto v = openVoucher(e.marshal(), relay.peerId(), self, kBefore);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().id, record::kErrBadSignature);
}

TEST_F(VoucherChecks, SealsOnlyForItsOwnPeer) {
  Voucher wrong = good;
  wrong.relay = other.peerId();
  auto sealed = sealVoucher(relay, wrong);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().id, kErrVoucherWrongRelay);
}

TEST(Voucher, UnmarshalNeedsBothPeers) {
  EXPECT_FALSE(Voucher::unmarshal({}));
  // One peer is empty at a time, so each is shown to be required by itself.
  EXPECT_FALSE(Voucher::unmarshal(Voucher{peer(1), PeerId{}, 5}.marshal()));
  EXPECT_FALSE(Voucher::unmarshal(Voucher{PeerId{}, peer(1), 5}.marshal()));
  // Parsing accepts an expiration of 0, since unmarshal is given no time to compare with.
  auto v = Voucher::unmarshal(Voucher{peer(1), peer(2), 0}.marshal());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->expiration, 0u);
}
