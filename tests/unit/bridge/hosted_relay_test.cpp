/*
 * Checks how HostedRelayReservation turns the state, expiry and error last stored with update()
 * into a status object and its JSON text. The peer's own ID, its connections and the current time
 * are passed to status() on each call, so the same stored reservation can be judged under
 * different conditions.
 */
#include "qivpeer/hosted_relay.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;

p2p::ConnectionInfo toRelay(bool limited) {
  p2p::ConnectionInfo c;
  c.remotePeer = *p2p::PeerId::parse(hostedRelayID);
  c.remoteAddr = *p2p::Multiaddr::parse("/ip4/8.8.8.8/tcp/443/wss");
  c.localAddr = *p2p::Multiaddr::parse("/ip4/10.0.0.2/tcp/50000");
  // Having limits at all, even default ones, is what makes the connection count as limited in the
  // cases below.
  if (limited) c.limits = p2p::ConnectionLimits{};
  return c;
}

// Times in the status object are written in the machine's zone; the tests
// fix it so the texts are known.
class HostedRelayStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv runs, because changing the environment may invalidate the pointer from
    // getenv. hadTz_ keeps an unset variable apart from an empty one, so TearDown can restore
    // either.
    if (tz) saved_ = tz;
    hadTz_ = tz != nullptr;
    ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC, no daylight saving
    ::tzset();
  }
  void TearDown() override {
    if (hadTz_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::string saved_;
  bool hadTz_ = false;
  const p2p::PeerId self = p2p::crypto::PrivateKey::generateEd25519()->peerId();
  const WallSeconds now{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z
};

TEST_F(HostedRelayStatus, StartsNotConfiguredWithZeroTimeAndNoError) {
  HostedRelayReservation r;
  EXPECT_EQ(r.status(self, {}, now).json(),
            R"({"address":"","expires":"0001-01-01T00:00:00Z","last_error":"","state":"NOT_CONFIGURED"})");
}

TEST_F(HostedRelayStatus, ReservedIsReportedOnlyWhileValidAndDirectlyConnected) {
  HostedRelayReservation r;
  r.update(relay_state::reserved, now + 600s, "");
  const std::string address = std::string(hostedRelayAddress) + "/p2p/" + std::string(hostedRelayID) +
                              "/p2p-circuit/p2p/" + self.toBase58();
  struct Case {
    const char* name;
    std::vector<p2p::ConnectionInfo> conns;
    WallSeconds at;
    const char* state;
  } cases[] = {
      {"valid and connected", {toRelay(false)}, now, "RESERVED"},
      {"also a limited connection", {toRelay(true), toRelay(false)}, now, "RESERVED"},
      {"not connected", {}, now, "RECONNECTING"},
      {"only a limited connection", {toRelay(true)}, now, "RECONNECTING"},
      {"expiry reached", {toRelay(false)}, now + 600s, "RECONNECTING"},
  };
  // The reservation is stored once and the cases vary only the connections and the time, so
  // RECONNECTING is worked out inside status() and was not stored. A time equal to the expiry
  // already counts as expired.
  for (const auto& c : cases) {
    auto s = r.status(self, c.conns, c.at);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.address, s.state == "RESERVED" ? address : "") << c.name;
  }
  // 600 seconds after midnight UTC is 00:10, which the zone two hours to the east writes as
  // 02:10:00+02:00.
  EXPECT_EQ(r.status(self, {toRelay(false)}, now).json(),
            R"({"address":")" + address + R"(","expires":"2026-01-01T02:10:00+02:00","last_error":"","state":"RESERVED"})");
}

TEST_F(HostedRelayStatus, ErrorTextsAreEscapedAndKeptBesideTheState) {
  HostedRelayReservation r;
  r.update(relay_state::reserveFailed, std::nullopt, "failed to dial <peer>: \"refused\" & gone");
  EXPECT_EQ(r.status(self, {}, now).json(),
            R"({"address":"","expires":"0001-01-01T00:00:00Z","last_error":"failed to dial \u003cpeer\u003e: \"refused\" \u0026 gone","state":"RESERVE_FAILED"})");
  // A failed renewal keeps the old reservation visible with the error.
  r.update(relay_state::reserved, now + 60s, "renewal: <timeout>");
  auto s = r.status(self, {toRelay(false)}, now);
  EXPECT_EQ(s.state, "RESERVED");
  EXPECT_FALSE(s.address.empty());
  EXPECT_NE(s.json().find(R"("last_error":"renewal: \u003ctimeout\u003e")"), std::string::npos);
}

}  // namespace
}  // namespace qiv
