/*
 * Checks how a client judges a relay's answer to its reservation request. The fixture plays the
 * relay: it builds a STATUS message with a signed voucher, and acceptReservation reads it with the
 * expected relay, our own ID and the current time. One test varies addresses and limits in a good
 * answer; the other spoils one aspect at a time and expects the matching error.
 */
#include "p2p/protocols/circuitv2/reservation_answer.h"

#include <gtest/gtest.h>

#include "circuit_support.h"
#include "p2p/record/envelope.h"

using namespace p2p;
using namespace p2p::circuitv2;
using relaytest::ma;
using relaytest::peer;
using relaytest::relayKey;

namespace {

const uint64_t kExpire = 1798675200;
// One hour before the end, so a reservation or voucher expiring at kExpire is still valid.
const WallClock::time_point kNow = WallClock::time_point(std::chrono::seconds(kExpire - 3600));

struct Answer : ::testing::Test {
  crypto::PrivateKey relay = relayKey();
  PeerId self = peer(1);

  // The signer and the voucher are free to choose, but the reservation's own expiry stays at
  // kExpire. A bad voucher can thus be tested inside an otherwise good reservation.
  HopMessage granted(const crypto::PrivateKey& signer, Voucher v) {
    HopMessage m;
    m.type = HopType::Status;
    m.status = StatusCode::Ok;
    Bytes sealed = record::seal(signer, kVoucherDomain, kVoucherPayloadType, v.marshal())->marshal();
    m.reservation = Reservation{kExpire, {}, sealed};
    return m;
  }
  HopMessage granted() { return granted(relay, Voucher{relay.peerId(), self, kExpire}); }
};

}  // namespace

TEST_F(Answer, GrantsTheSlotWithRelayedAddressesAndLimits) {
  auto m = granted();
  const std::string id = relay.peerId().toBase58();
  // Only two of the four survive. The first gains the relay's ID and then equals the last, which
  // is dropped as a repeat, and an address ending in another peer's ID is not taken.
  m.reservation->addrs = {ma("/ip4/11.0.0.1/tcp/4001"), ma("/ip4/11.0.0.1/udp/4001/quic-v1/p2p/" + id),
                          ma("/ip4/11.0.0.2/tcp/4001/p2p/" + peer(7).toBase58()),  // someone else's
                          ma("/ip4/11.0.0.1/tcp/4001/p2p/" + id)};                  // the first again
  struct Case {
    const char* what;
    std::optional<Limit> limit;
    std::optional<std::chrono::seconds> duration;
    std::optional<uint64_t> data;
  };
  // A zero limit and a missing one must come out the same, as no value, so that zero is not taken
  // for an allowance of nothing.
  const Case cases[] = {
      {"seconds, as the standard says", Limit{120, 131072}, std::chrono::seconds(120), 131072},
      {"js's milliseconds", Limit{120000, 131072}, std::chrono::seconds(120), 131072},
      {"no limit", std::nullopt, std::nullopt, std::nullopt},
      {"zero for none", Limit{0, 0}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the limit changes between rows; the addresses and the voucher are reused.
    m.limit = c.limit;
    auto g = acceptReservation(m, relay.peerId(), self, kNow);
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->relay, relay.peerId());
    EXPECT_EQ(g->expires.time_since_epoch().count(), int64_t(kExpire));
    ASSERT_EQ(g->relayedAddrs.size(), 2u);
    EXPECT_EQ(g->relayedAddrs[0].toString(), "/ip4/11.0.0.1/tcp/4001/p2p/" + id + "/p2p-circuit");
    EXPECT_EQ(g->relayedAddrs[1].toString(), "/ip4/11.0.0.1/udp/4001/quic-v1/p2p/" + id + "/p2p-circuit");
    EXPECT_EQ(g->durationLimit, c.duration);
    EXPECT_EQ(g->dataLimit, c.data);
  }
}

TEST_F(Answer, RefusesAnythingButAValidSlotForUs) {
  auto other = *crypto::PrivateKey::generateEd25519();
  HopMessage refused;
  refused.type = HopType::Status;
  refused.status = StatusCode::ReservationRefused;
  HopMessage noDetails = granted();
  noDetails.reservation.reset();
  HopMessage noVoucher = granted();
  noVoucher.reservation->voucher.clear();
  HopMessage ended = granted();
  // This equals kNow, so a reservation ending at the present second has already ended. Its voucher
  // still runs to kExpire, which means the reservation's own expiry is checked too, under the same
  // error.
  ended.reservation->expire = kExpire - 3600;
  HopMessage notStatus = granted();
  // The OK status and the valid voucher are still in place, so the type alone must cause the
  // refusal.
  notStatus.type = HopType::Connect;
  struct Case {
    const char* what;
    HopMessage m;
    std::string_view id;
  };
  // The voucher signed by another key names the right relay, so the signer has to be compared as
  // well as the contents. The expired voucher ended an hour before kNow, although the reservation
  // around it has not.
  const Case cases[] = {
      {"refused", refused, kErrRefused},
      {"OK without the reservation", noDetails, kErrMalformed},
      {"no voucher", noVoucher, kErrVoucherMalformed},
      {"a reservation already ended", ended, kErrVoucherExpired},
      {"not a status", notStatus, kErrMalformed},
      {"voucher signed by another key", granted(other, Voucher{relay.peerId(), self, kExpire}), kErrVoucherWrongRelay},
      {"voucher for another peer", granted(relay, Voucher{relay.peerId(), peer(2), kExpire}), kErrVoucherWrongPeer},
      {"voucher expired", granted(relay, Voucher{relay.peerId(), self, kExpire - 7200}), kErrVoucherExpired},
  };
  for (const auto& c : cases) {
    auto g = acceptReservation(c.m, relay.peerId(), self, kNow);
    ASSERT_FALSE(g) << c.what;
    EXPECT_EQ(g.error().id, c.id) << c.what << ": " << g.error().message;
  }
  auto g = acceptReservation(refused, relay.peerId(), self, kNow);
  // The relay's status must appear by name in the message, so a caller can see why it was turned
  // down.
  EXPECT_NE(g.error().message.find("RESERVATION_REFUSED"), std::string::npos);
}
