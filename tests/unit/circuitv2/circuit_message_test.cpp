/*
 * Checks the hop and stop message codecs: round trips, tolerance for unusable addresses, refusal
 * of broken bodies, framing, and the two units of the duration limit. Bad input is built by hand
 * from protobuf fields, because the normal encoder takes only well-typed messages. A body holds
 * the type in field 1 followed by the other fields, and a frame puts a length prefix before that
 * body.
 */
#include "p2p/protocols/circuitv2/circuit_message.h"

#include <gtest/gtest.h>

#include "circuit_support.h"
#include "p2p/base/protobuf.h"

using namespace p2p;
using namespace p2p::circuitv2;
using relaytest::ma;
using relaytest::peer;

namespace {

// EXPECT is used because gtest's ASSERT macros need a function that returns void; a bad literal
// fails the test but does not stop it.
Bytes unhex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(fromHex(h, b)) << h;
  return b;
}

Bytes field(uint32_t number, BytesView value) {
  pb::Writer w;
  w.bytesField(number, value);
  return w.take();
}

// Starts a body with its type and appends fields that are already encoded, so typed(1, field(2,
// x)) is a hop CONNECT whose peer submessage is x.
Bytes typed(uint64_t type, BytesView rest = {}) {
  pb::Writer w;
  w.varintField(1, type);
  w.raw(rest);
  return w.take();
}

}  // namespace

TEST(CircuitMessage, RoundTrips) {
  const Limit limit{120, 131072};
  const HopMessage hops[] = {
      {HopType::Reserve, {}, {}, {}, {}},
      {HopType::Connect, Peer{peer(2), {}}, {}, {}, {}},
      {HopType::Connect, Peer{peer(2), {ma("/ip4/11.0.0.1/tcp/1")}}, {}, {}, {}},
      {HopType::Status, {}, Reservation{1798675200, {ma("/ip4/11.0.0.9/tcp/4001")}, unhex("0a0b")}, limit, StatusCode::Ok},
      {HopType::Status, {}, Reservation{}, Limit{}, StatusCode::Ok},
      {HopType::Status, {}, {}, {}, StatusCode::ReservationRefused},
      {HopType::Status, {}, {}, {}, StatusCode::Unused},
      // A status this build does not know is carried as its number.
      {HopType::Status, {}, {}, {}, StatusCode(777)},
  };
  for (const auto& m : hops) {
    // One row holds an empty Reservation and Limit where others hold none, and decoding has to
    // give back an equal message in both situations.
    auto back = decodeHop(encode(m));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m) << toHex(encode(m));
  }
  const StopMessage stops[] = {
      {StopType::Connect, Peer{peer(1), {}}, limit, {}},
      {StopType::Connect, Peer{peer(1), {ma("/ip6/2001:4860::1/udp/1/quic-v1")}}, {}, {}},
      {StopType::Status, {}, {}, StatusCode::Ok},
      {StopType::Status, {}, {}, StatusCode::ConnectionFailed},
  };
  for (const auto& m : stops) {
    auto back = decodeStop(encode(m));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m) << toHex(encode(m));
  }
}

TEST(CircuitMessage, SkipsGarbageAndSurplusAddresses) {
  std::vector<Bytes> addrs = {unhex("ff00"), ma("/ip4/11.0.0.1/tcp/1").bytes(), Bytes{}, unhex("0601")};
  for (int i = 0; i < 40; ++i) addrs.push_back(ma("/ip4/11.0.0.2/tcp/" + std::to_string(1000 + i)).bytes());
  // There are 44 entries, three of them unusable. The cap counts entries looked at, not addresses
  // kept, so garbage uses up places: with a cap of 40, 37 would be kept and 3 + 4 = 7 skipped. The
  // sum needs kMaxAddrs to be at most 44, or the unsigned subtraction wraps.
  const size_t expectSkipped = 3 + (addrs.size() - kMaxAddrs);

  pb::Writer peerBody;
  peerBody.bytesField(1, peer(3).bytes());
  for (const auto& a : addrs) peerBody.bytesField(2, a);
  DecodeNotes notes;
  auto connect = decodeHop(typed(1, field(2, peerBody.bytes())), &notes);
  ASSERT_TRUE(connect) << connect.error().message;
  EXPECT_EQ(connect->peer->addrs.size(), kMaxAddrs - 3);
  EXPECT_EQ(connect->peer->addrs[0], ma("/ip4/11.0.0.1/tcp/1"));
  EXPECT_EQ(notes.skippedAddrs, expectSkipped);

  pb::Writer rsvp;
  for (const auto& a : addrs) rsvp.bytesField(2, a);
  pb::Writer status;
  status.varintField(5, 100);
  Bytes body = typed(2, field(3, rsvp.bytes()));
  // The status has to be added, since a STATUS body without one is refused as malformed before the
  // addresses could be checked.
  append(body, status.bytes());
  // The same notes object is passed again without a reset, and the count expected below is not
  // doubled, so each decode must start its count afresh.
  auto answer = decodeHop(body, &notes);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->reservation->addrs.size(), kMaxAddrs - 3);
  EXPECT_EQ(notes.skippedAddrs, expectSkipped);
}

TEST(CircuitMessage, RefusesBrokenMessages) {
  pb::Writer noId;
  noId.bytesField(2, ma("/ip4/11.0.0.1/tcp/1").bytes());
  pb::Writer badId;
  badId.bytesField(1, unhex("1203abcdef"));  // sha2-256 with a 3-byte digest
  pb::Writer hugeDuration;
  // This is 4294967296, one more than 32 bits can hold; the cast makes the shift happen in 64
  // bits.
  hugeDuration.varintField(1, uint64_t(1) << 32);
  pb::Writer wrongTypeStatus;
  // 0x64 is 100, the number of the OK status, so only the wire type is wrong here.
  wrongTypeStatus.bytesField(5, unhex("64"));
  struct Case {
    const char* what;
    Bytes body;
    std::string_view id;
  };
  // In the truncated row, 0802 is the type, 12 opens field 2 and 0a promises ten bytes, but only
  // one follows. The oversized row is all zeros, yet must report its size, so the length is judged
  // before the content.
  const Case hopCases[] = {
      {"empty body: no type", {}, kErrMalformed},
      {"unknown type", typed(3), kErrMalformed},
      {"type as bytes", field(1, unhex("00")), kErrMalformed},
      {"CONNECT without a peer", typed(1), kErrMalformed},
      {"STATUS without a status", typed(2), kErrMalformed},
      {"peer without an ID", typed(1, field(2, noId.bytes())), kErrMalformed},
      {"peer ID that is not one", typed(1, field(2, badId.bytes())), kErrMalformed},
      {"duration past 32 bits", typed(2, field(4, hugeDuration.bytes())), kErrMalformed},
      {"status as bytes", typed(2, wrongTypeStatus.bytes()), kErrMalformed},
      {"truncated field", unhex("0802120a0a"), kErrMalformed},
      {"reservation not a message", typed(2, field(3, unhex("ff"))), kErrMalformed},
      {"too large", Bytes(kMaxMessageSize + 1, 0), kErrTooLarge},
  };
  for (const auto& c : hopCases) {
    auto m = decodeHop(c.body);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().id, c.id) << c.what << ": " << m.error().message;
  }
  // Stop types are numbered differently from hop types: CONNECT is 0 and STATUS is 1, so 2 is
  // unknown here although it means STATUS in a hop message.
  const Case stopCases[] = {
      {"empty body: no type", {}, kErrMalformed},
      {"unknown type", typed(2), kErrMalformed},
      {"CONNECT without a peer", typed(0), kErrMalformed},
      {"STATUS without a status", typed(1), kErrMalformed},
      {"peer ID that is not one", typed(0, field(2, badId.bytes())), kErrMalformed},
      {"too large", Bytes(kMaxMessageSize + 1, 0), kErrTooLarge},
  };
  for (const auto& c : stopCases) {
    auto m = decodeStop(c.body);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().id, c.id) << c.what << ": " << m.error().message;
  }
}

TEST(CircuitMessage, FramesWithinTheLimit) {
  HopMessage reserve{HopType::Reserve, {}, {}, {}, {}};
  auto framed = encodeFrame(reserve);
  ASSERT_TRUE(framed);
  // 02 is the body length, 08 the tag of field 1 as a varint, and 00 the RESERVE type.
  EXPECT_EQ(toHex(*framed), "020800");
  // The voucher alone fills the limit, so the remaining fields push the body over it.
  HopMessage big{HopType::Status, {}, Reservation{1, {}, Bytes(kMaxMessageSize, 7)}, {}, StatusCode::Ok};
  auto refused = encodeFrame(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().id, kErrTooLarge);
  StopMessage ok{StopType::Status, {}, {}, StatusCode::Ok};
  ASSERT_TRUE(encodeFrame(ok));
  // Four bytes follow the prefix: 0801 is type STATUS, and 2064 is field 4 with status 100. A hop
  // message carries its status in field 5 instead.
  EXPECT_EQ(toHex(*encodeFrame(ok)), "0408012064");
}

// js's relay writes milliseconds where seconds are meant; both read as the
// same two minutes.
TEST(CircuitMessage, DurationLimitReadsSecondsAndJsMilliseconds) {
  struct Case {
    uint32_t raw;
    std::optional<std::chrono::seconds> want;
  };
  // Zero means no limit. Values up to kLargestDurationInSeconds are seconds; larger ones are
  // milliseconds, rounded up so that 120001 gives 121. Just past the boundary the result therefore
  // drops to 87 seconds.
  const Case cases[] = {
      {0, std::nullopt},
      {1, std::chrono::seconds(1)},
      {120, std::chrono::seconds(120)},
      {kLargestDurationInSeconds, std::chrono::seconds(kLargestDurationInSeconds)},
      {kLargestDurationInSeconds + 1, std::chrono::seconds(87)},
      {120000, std::chrono::seconds(120)},
      {120001, std::chrono::seconds(121)},
  };
  for (const auto& c : cases) EXPECT_EQ(durationLimit(Limit{c.raw, 0}), c.want) << c.raw;
}
