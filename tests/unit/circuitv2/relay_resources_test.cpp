/*
 * Checks the relay's bookkeeping: who may hold a reservation, who may open a circuit, and how much
 * a circuit may carry. Reservations are limited in total, per IP address and per AS, and a circuit
 * needs a live reservation of its target. The fixture gives each test a fresh RelayResources, and
 * the current time is passed into the calls, so tests move through hours without waiting. Two
 * plain tests at the end cover the byte and time allowance and the choice of addresses a relay
 * hands out.
 */
#include "p2p/protocols/circuitv2/relay_resources.h"

#include <gtest/gtest.h>

#include "circuit_support.h"

using namespace p2p;
using namespace p2p::circuitv2;
using namespace std::chrono_literals;
using relaytest::ma;
using relaytest::peer;

namespace {

// Tests give times as offsets from this instant, which makes the exact moment of expiry testable.
const TimePoint kT0 = TimePoint{} + 10h;

// Peer n on its own public IP unless told otherwise.
Multiaddr from(uint32_t n) {
  return ma("/ip4/11.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1) + "/tcp/4001");
}
const Multiaddr kSharedIp = ma("/ip4/11.9.9.9/tcp/4001");

struct Relay : ::testing::Test {
  RelayResources r;
  // Reduces the answer to granted or not, with no AS known by default; tests that need the status,
  // expiry or renewal flag call r.reserve directly.
  bool reserve(uint32_t n, const Multiaddr& at, TimePoint now = kT0, std::optional<uint32_t> asn = std::nullopt) {
    return r.reserve(peer(n), at, asn, now).status == StatusCode::Ok;
  }
};

}  // namespace

TEST_F(Relay, AnnouncesTheLimitsTable) {
  EXPECT_EQ(r.limit(), (Limit{120, 131072}));
  auto d = r.reserve(peer(1), from(1), std::nullopt, kT0);
  EXPECT_EQ(d.status, StatusCode::Ok);
  EXPECT_EQ(d.expires, kT0 + 1h);
  EXPECT_FALSE(d.renewed);
  EXPECT_EQ(r.limits().bufferSize, 2048u);
}

TEST_F(Relay, HoldsAtMost128Reservations) {
  for (uint32_t n = 0; n < 128; ++n) ASSERT_TRUE(reserve(n, from(n))) << n;
  // Each peer has its own IP and no known AS, so only the total can be the reason for this
  // refusal.
  EXPECT_EQ(r.reserve(peer(128), from(128), std::nullopt, kT0).status, StatusCode::ReservationRefused);
  // A renewal is not a new reservation: it still passes when full.
  EXPECT_TRUE(reserve(5, from(5), kT0 + 1min));
  r.dropReservation(peer(0));
  EXPECT_TRUE(reserve(128, from(128)));
  EXPECT_EQ(r.reservations(), 128u);
}

TEST_F(Relay, EightPerIpAddress) {
  for (uint32_t n = 0; n < 8; ++n) ASSERT_TRUE(reserve(n, kSharedIp)) << n;
  EXPECT_FALSE(reserve(8, kSharedIp));
  EXPECT_FALSE(reserve(8, ma("/ip4/11.9.9.9/udp/4001/quic-v1")));  // same IP, other transport
  EXPECT_TRUE(reserve(8, from(8)));
  r.dropReservation(peer(0));
  // Peer 9 asks here because peer 8 already got a reservation from its own address, and a request
  // from it would be a renewal.
  EXPECT_TRUE(reserve(9, kSharedIp));
}

TEST_F(Relay, RenewalKeepsOneReservationPerPeer) {
  ASSERT_TRUE(reserve(1, kSharedIp));
  auto again = r.reserve(peer(1), kSharedIp, std::nullopt, kT0 + 30min);
  EXPECT_EQ(again.status, StatusCode::Ok);
  EXPECT_TRUE(again.renewed);
  // The new hour runs from the renewal, not from the old end: 30 + 60 = 90 minutes.
  EXPECT_EQ(again.expires, kT0 + 90min);
  EXPECT_EQ(r.reservations(), 1u);
  // The renewal did not count twice against the IP.
  for (uint32_t n = 2; n < 9; ++n) ASSERT_TRUE(reserve(n, kSharedIp)) << n;
  // Peer 1 and peers 2 to 8 make eight on this IP, so the ninth is refused.
  EXPECT_FALSE(reserve(9, kSharedIp));
  // 80 minutes is past the first end at 60, so only the renewed expiry can make this true.
  EXPECT_TRUE(r.hasReservation(peer(1), kT0 + 80min));
}

TEST_F(Relay, RefusedRenewalKeepsTheOldReservation) {
  ASSERT_TRUE(reserve(1, from(1)));
  // Peers 2 to 9 take all eight places of the shared IP.
  for (uint32_t n = 2; n < 10; ++n) ASSERT_TRUE(reserve(n, kSharedIp));
  // Peer 1 now asks from the full IP: refused, and its reservation stays.
  EXPECT_FALSE(reserve(1, kSharedIp, kT0 + 10min));
  EXPECT_TRUE(r.hasReservation(peer(1), kT0 + 59min));
  // The old end still applies, so the refused request did not extend it.
  EXPECT_FALSE(r.hasReservation(peer(1), kT0 + 1h));
  // One reservation plus eight. Asking about a later time above did not remove anything: the count
  // is of stored entries, whether or not they would have ended by then.
  EXPECT_EQ(r.reservations(), 9u);
}

TEST_F(Relay, ReservationsExpireAfterAnHour) {
  for (uint32_t n = 0; n < 8; ++n) ASSERT_TRUE(reserve(n, kSharedIp));
  EXPECT_TRUE(r.hasReservation(peer(0), kT0 + 1h - 1s));
  EXPECT_FALSE(r.hasReservation(peer(0), kT0 + 1h));
  // Expired slots are free again for the next request.
  EXPECT_TRUE(reserve(8, kSharedIp, kT0 + 1h));
  // The request at the one-hour mark cleared the eight ended entries before it was counted,
  // leaving just the new one.
  EXPECT_EQ(r.reservations(), 1u);
}

TEST_F(Relay, AsLimitOnlyWhereTheAsIsKnown) {
  // Separate IPs leave the AS as the only limit in reach: 32 fit, and the 33rd passes only with
  // another AS or none known.
  for (uint32_t n = 0; n < 32; ++n) ASSERT_TRUE(reserve(n, from(n), kT0, 64500)) << n;
  EXPECT_FALSE(reserve(32, from(32), kT0, 64500));
  EXPECT_TRUE(reserve(32, from(32), kT0, 64501));
  EXPECT_TRUE(reserve(33, from(33), kT0, std::nullopt));
  r.dropReservation(peer(0));
  EXPECT_TRUE(reserve(34, from(34), kT0, 64500));
}

TEST_F(Relay, RefusesReservationsItCannotAccount) {
  struct Case {
    const char* what;
    Multiaddr remote;
    StatusCode want;
  };
  // A relayed remote is denied for what it is, while a remote with no IP is refused because the
  // per-IP limit would have nothing to count against.
  const Case cases[] = {
      {"over a relayed connection", ma("/ip4/11.0.0.9/tcp/4001/p2p-circuit"), StatusCode::PermissionDenied},
      {"without an IP address", ma("/dns4/example.com/tcp/4001"), StatusCode::ReservationRefused},
      {"without an address", Multiaddr{}, StatusCode::ReservationRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.reserve(peer(1), c.remote, std::nullopt, kT0).status, c.want) << c.what;
  }
  EXPECT_EQ(r.reservations(), 0u);
}

TEST_F(Relay, CircuitsNeedTheTargetsReservation) {
  EXPECT_EQ(r.openCircuit(peer(1), from(1), peer(2), kT0), StatusCode::NoReservation);
  ASSERT_TRUE(reserve(2, from(2)));
  // Peer 2 has a reservation by now, so this denial comes from the initiator's own relayed
  // address.
  EXPECT_EQ(r.openCircuit(peer(1), ma("/ip4/11.0.0.9/tcp/1/p2p-circuit"), peer(2), kT0), StatusCode::PermissionDenied);
  EXPECT_EQ(r.openCircuit(peer(1), from(1), peer(2), kT0), StatusCode::Ok);
  // The target's reservation is checked against the time passed in, and the one-hour mark already
  // counts as ended.
  EXPECT_EQ(r.openCircuit(peer(1), from(1), peer(2), kT0 + 1h), StatusCode::NoReservation);
  r.dropReservation(peer(2));
  EXPECT_EQ(r.openCircuit(peer(3), from(3), peer(2), kT0), StatusCode::NoReservation);
}

TEST_F(Relay, SixteenCircuitsAtOncePerPeer) {
  ASSERT_TRUE(reserve(100, from(100)));
  ASSERT_TRUE(reserve(101, from(101)));
  // One initiator to one target: both ends count.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(r.openCircuit(peer(1), from(1), peer(100), kT0), StatusCode::Ok) << i;
  // Peer 1 is full as the initiator here, and peer 100 is full as the target on the next line;
  // either one is enough to refuse.
  EXPECT_EQ(r.openCircuit(peer(1), from(1), peer(101), kT0), StatusCode::ResourceLimitExceeded);
  EXPECT_EQ(r.openCircuit(peer(2), from(2), peer(100), kT0), StatusCode::ResourceLimitExceeded);
  EXPECT_EQ(r.openCircuit(peer(2), from(2), peer(101), kT0), StatusCode::Ok);
  // One close gives back a place at both ends, so peer 1 falls to 15 and peer 100 can take a
  // circuit from peer 2.
  r.closeCircuit(peer(1), peer(100));
  EXPECT_EQ(r.circuits(peer(1)), 15u);
  EXPECT_EQ(r.openCircuit(peer(2), from(2), peer(100), kT0), StatusCode::Ok);
  // With the close above, this makes 16 for the first pair; the two circuits of peer 2 follow,
  // which brings the counts to zero.
  for (int i = 0; i < 15; ++i) r.closeCircuit(peer(1), peer(100));
  r.closeCircuit(peer(2), peer(100));
  r.closeCircuit(peer(2), peer(101));
  EXPECT_EQ(r.circuits(peer(1)), 0u);
  EXPECT_EQ(r.circuits(peer(100)), 0u);
  r.closeCircuit(peer(1), peer(100));  // one close too many changes nothing
  EXPECT_EQ(r.circuits(peer(100)), 0u);
}

TEST(CircuitAllowance, BytesPerDirectionAndTwoMinutes) {
  CircuitAllowance a(RelayLimits{}, kT0);
  EXPECT_EQ(a.take(CircuitAllowance::kToTarget, 100000), 100000u);
  // A request is cut to what is left, not refused: 131072 - 100000 = 31072. Once that is used up,
  // the answer is 0.
  EXPECT_EQ(a.take(CircuitAllowance::kToTarget, 40000), 31072u);
  EXPECT_EQ(a.take(CircuitAllowance::kToTarget, 1), 0u);
  // The other direction has its own 131,072 bytes.
  EXPECT_EQ(a.take(CircuitAllowance::kToInitiator, 131072), 131072u);
  EXPECT_EQ(a.take(CircuitAllowance::kToInitiator, 1), 0u);
  EXPECT_FALSE(a.expired(kT0 + 2min - 1ms));
  EXPECT_TRUE(a.expired(kT0 + 2min));
}

TEST(ReservationAddrs, OnlyPublicDirectAddressesWithTheRelaysId) {
  PeerId relay = relaytest::relayKey().peerId();
  std::string id = "/p2p/" + relay.toBase58();
  std::vector<Multiaddr> own = {
      ma("/ip4/127.0.0.1/tcp/4001"),
      ma("/ip4/192.168.1.5/tcp/4001"),
      ma("/ip4/11.0.0.9/tcp/4001"),
      ma("/ip4/11.0.0.9/udp/4001/quic-v1" + id),
      ma("/ip6/::1/tcp/4001"),
      ma("/ip6/2001:4860::9/tcp/4001"),
      ma("/ip4/11.0.0.7/tcp/4001/p2p/" + peer(7).toBase58() + "/p2p-circuit"),
      ma("/ip4/11.0.0.8/tcp/4001/p2p/" + peer(8).toBase58()),
      ma("/dns4/relay.example/tcp/443/wss"),
      ma("/ip4/11.0.0.9/tcp/4001"),
  };
  // Ten addresses give three. Loopback, private, relayed and DNS addresses go, as does the one
  // ending in another peer's ID. The relay's ID is added where missing and not doubled, and the
  // repeated first address appears once, in the original order.
  std::vector<Multiaddr> want = {
      ma("/ip4/11.0.0.9/tcp/4001" + id),
      ma("/ip4/11.0.0.9/udp/4001/quic-v1" + id),
      ma("/ip6/2001:4860::9/tcp/4001" + id),
  };
  EXPECT_EQ(reservationAddrs(own, relay), want);
}
