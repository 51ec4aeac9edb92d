// Our relay messages and vouchers against the bytes js-libp2p's relay
// writes for the same ones: equal bytes when we encode, equal messages
// when we decode, and js's voucher accepted by our checks.
#include <gtest/gtest.h>

#include "../support/relay_vectors.h"
#include "circuit_support.h"
#include "p2p/protocols/circuitv2/circuit_message.h"
#include "p2p/protocols/circuitv2/voucher.h"

using namespace p2p;
using namespace p2p::circuitv2;
using relaytest::ma;
using relaytest::peer;

namespace {

// Must equal the expiration stored in the vectors, which VoucherBothWays checks; the encoded
// reservation and the voucher both depend on it.
const uint64_t kExpire = 1798675200;
const Multiaddr kTcp = ma("/ip4/11.0.0.1/tcp/18748");
const Multiaddr kQuic = ma("/ip4/11.0.0.1/udp/18748/quic-v1");
// The key comes from a fixed seed, so this ID is the same on each run and can be compared with
// recorded bytes.
const PeerId kRelay = relaytest::relayKey().peerId();
// js's relay writes the duration in milliseconds.
const Limit kJsLimit{120000, 131072};
// The same two minutes as kJsLimit, in seconds. The codec carries the raw number, so the two
// encode to different bytes.
const Limit kLimit{120, 131072};

}  // namespace

TEST(RelayJsVectors, HopMessagesSameBytesBothWays) {
  Bytes voucher = relayvectors::bytes("voucher", "envelope");
  // The relay's address in the reservation ends with its own ID; leaving that out would change the
  // encoded bytes.
  Multiaddr relayTcp = ma("/ip4/11.0.0.9/tcp/4001/p2p/" + kRelay.toBase58());
  struct Case {
    const char* name;
    HopMessage m;
  };
  // The names are keys into the recorded hop messages, so renaming a row breaks the lookup. Both
  // duration units appear, in reservation_ok and connect_ok_seconds.
  const Case cases[] = {
      {"reserve", {HopType::Reserve, {}, {}, {}, {}}},
      {"connect", {HopType::Connect, Peer{peer(2), {}}, {}, {}, {}}},
      {"reservation_ok", {HopType::Status, {}, Reservation{kExpire, {relayTcp}, voucher}, kJsLimit, StatusCode::Ok}},
      {"reservation_refused", {HopType::Status, {}, {}, {}, StatusCode::ReservationRefused}},
      {"connect_ok_seconds", {HopType::Status, {}, {}, kLimit, StatusCode::Ok}},
      {"no_reservation", {HopType::Status, {}, {}, {}, StatusCode::NoReservation}},
  };
  for (const auto& c : cases) {
    Bytes js = relayvectors::bytes("hop", c.name);
    // Each direction is compared with the recorded bytes on its own, because a mistake made alike
    // in encoder and decoder would survive a round trip. Hex makes a mismatch readable.
    EXPECT_EQ(toHex(encode(c.m)), toHex(js)) << c.name;
    auto back = decodeHop(js);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, c.m) << c.name;
  }
}

TEST(RelayJsVectors, StopMessagesSameBytesBothWays) {
  struct Case {
    const char* name;
    StopMessage m;
  };
  // Two addresses in one row pin down the order of the repeated field as well as its encoding.
  const Case cases[] = {
      {"connect", {StopType::Connect, Peer{peer(1), {}}, kJsLimit, {}}},
      {"connect_with_addrs", {StopType::Connect, Peer{peer(1), {kTcp, kQuic}}, {}, {}}},
      {"status_ok", {StopType::Status, {}, {}, StatusCode::Ok}},
      {"connection_failed", {StopType::Status, {}, {}, StatusCode::ConnectionFailed}},
  };
  for (const auto& c : cases) {
    Bytes js = relayvectors::bytes("stop", c.name);
    EXPECT_EQ(toHex(encode(c.m)), toHex(js)) << c.name;
    auto back = decodeStop(js);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, c.m) << c.name;
  }
}

TEST(RelayJsVectors, JsLimitReadsAsTwoMinutes) {
  auto m = decodeHop(relayvectors::bytes("hop", "reservation_ok"));
  ASSERT_TRUE(m && m->limit);
  // Decoding leaves the recorded number as it is; only durationLimit turns 120000 into 120
  // seconds. Converting in the decoder would break the byte-for-byte comparison above.
  EXPECT_EQ(m->limit->duration, 120000u);
  EXPECT_EQ(durationLimit(*m->limit), std::chrono::seconds(120));
  auto ours = decodeHop(relayvectors::bytes("hop", "connect_ok_seconds"));
  ASSERT_TRUE(ours && ours->limit);
  EXPECT_EQ(durationLimit(*ours->limit), std::chrono::seconds(120));
}

TEST(RelayJsVectors, VoucherBothWays) {
  // These three lines tie the constants to the recorded inputs first, so a mismatch in the data
  // shows up here and not as a puzzling voucher failure below.
  EXPECT_EQ(relayvectors::text("voucher", "relay"), kRelay.toBase58());
  EXPECT_EQ(relayvectors::text("voucher", "peer"), peer(1).toBase58());
  EXPECT_EQ(relayvectors::text("voucher", "expiration"), std::to_string(kExpire));
  Bytes js = relayvectors::bytes("voucher", "envelope");
  // One second before the end is the last whole second at which the voucher holds; at kExpire
  // itself it is refused, as checked below.
  auto before = WallClock::time_point(std::chrono::seconds(kExpire - 1));
  auto v = openVoucher(js, kRelay, peer(1), before);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, (Voucher{kRelay, peer(1), kExpire}));
  // The voucher is genuine and in date, but it names peer 1, so it must not open for another
  // holder.
  EXPECT_FALSE(openVoucher(js, kRelay, peer(2), before));
  EXPECT_FALSE(openVoucher(js, kRelay, peer(1), WallClock::time_point(std::chrono::seconds(kExpire))));
  // Ed25519 signatures are deterministic, so ours are js's bytes exactly.
  auto sealed = sealVoucher(relaytest::relayKey(), Voucher{kRelay, peer(1), kExpire});
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(toHex(*sealed), toHex(js));
}
