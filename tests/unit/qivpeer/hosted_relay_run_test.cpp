#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qivpeer/hosted_relay.h"
#include "test_ids.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using qiv::testing::peerIdNumber;
using SysTime = std::chrono::system_clock::time_point;

const WallSeconds t0{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z
const p2p::PeerId relayId = peerIdNumber(7);
const HostedRelayTarget target{relayId.toBase58(), "/dns4/relay.example-qiv.net/tcp/443/wss"};

p2p::Multiaddr addr(const std::string& text) { return *p2p::Multiaddr::parse(text); }

// The host as the task sees it, on a clock of its own: a pause moves the
// clock on at once, so hours of passes run in a moment. `onPause` lets a
// test act between passes (drop the connection, read the status, stop).
class FakeHost final : public ReservationHost {
 public:
  SysTime clock = t0;
  bool linked = false;  // a direct connection to the relay is open
  p2p::Clock::time_point linkedAt{};  // when it was opened
  std::deque<p2p::Status> connectAnswers;  // then success
  // How long a failed connect takes (a timeout takes the whole attempt).
  std::chrono::seconds failedConnectTakes{0};
  std::vector<SysTime> connectsAt;
  std::vector<p2p::Clock::duration> connectLimits;  // deadline - now, per connect
  std::vector<p2p::PeerInfo> connectedTo;
  std::vector<std::string> calls;  // protect, connect, unprotect, in order
  std::vector<std::string> logs;
  int pauses = 0;
  std::function<void(int pause)> onPause;
  std::function<void()> onConnect;
  std::function<void()> onUnprotect;

  std::optional<p2p::Clock::time_point> connectedSince(const p2p::PeerId& peer) override {
    if (!linked || peer != relayId) return std::nullopt;
    return linkedAt;
  }
  p2p::Task<p2p::Status> connect(p2p::Context ctx, p2p::PeerInfo peer) override {
    calls.push_back("connect");
    connectsAt.push_back(clock);
    connectLimits.push_back(ctx.deadline() ? *ctx.deadline() - p2p::Clock::now() : p2p::Clock::duration::max());
    connectedTo.push_back(peer);
    if (onConnect) onConnect();
    p2p::Status st;
    if (!connectAnswers.empty()) {
      st = connectAnswers.front();
      connectAnswers.pop_front();
    }
    if (st) linked = true;
    else clock += failedConnectTakes;
    co_return st;
  }
  void protect(const p2p::PeerId& peer, std::string_view tag) override {
    calls.push_back("protect " + peer.toBase58() + " " + std::string(tag));
  }
  void unprotect(const p2p::PeerId& peer, std::string_view tag) override {
    calls.push_back("unprotect " + peer.toBase58() + " " + std::string(tag));
    if (onUnprotect) onUnprotect();
  }
  SysTime now() override { return clock; }
  p2p::Task<void> sleep(p2p::Context ctx, p2p::Clock::duration d) override {
    ++pauses;
    clock += std::chrono::duration_cast<SysTime::duration>(d);
    if (onPause) onPause(pauses);
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    (void)ctx;
  }
  void log(std::string_view line) override { logs.emplace_back(line); }
};

class FakeReserver final : public p2p::circuitv2::Reserver {
 public:
  std::deque<p2p::Result<p2p::circuitv2::GrantedReservation>> answers;
  std::vector<SysTime> at;
  FakeHost* host = nullptr;

  p2p::Task<p2p::Result<p2p::circuitv2::GrantedReservation>> reserve(p2p::Context, p2p::PeerInfo relay) override {
    at.push_back(host->clock);
    if (answers.empty()) co_return p2p::Error("no answer scripted");
    auto a = answers.front();
    answers.pop_front();
    if (a) a->relay = relay.id;
    co_return a;
  }
};

p2p::circuitv2::GrantedReservation grantUntil(WallSeconds expires) {
  p2p::circuitv2::GrantedReservation g;
  g.expires = expires;
  return g;
}

class HostedRelayRun : public ::testing::Test {
 protected:
  void SetUp() override {
    reserver.host = &host;
    // Status texts carry the local zone; fix it to UTC.
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) savedTz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTz_) ::setenv("TZ", savedTz_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  // Runs the task over `relays` until it ends; stops it at pause `stopAt`.
  void runUntilPause(int stopAt, std::vector<p2p::PeerInfo> relays = {}) {
    if (relays.empty()) relays = {{relayId, {addr(target.address)}}};
    auto prior = host.onPause;
    host.onPause = [this, stopAt, prior](int n) {
      if (prior) prior(n);
      if (n >= stopAt) root.cancel();
    };
    bool ended = false;
    boost::asio::co_spawn(io, [&]() -> p2p::Task<void> {
      co_await reservation.run(root, host, reserver, relays);
      ended = true;
    }, boost::asio::detached);
    io.run_for(10s);
    EXPECT_TRUE(ended);
  }
  HostedRelayReservation::Status status() {
    std::vector<p2p::ConnectionInfo> conns;
    if (host.linked) {
      p2p::ConnectionInfo c;
      c.remotePeer = relayId;
      c.opened = host.linkedAt;
      conns.push_back(c);
    }
    return reservation.status(self, conns, std::chrono::floor<std::chrono::seconds>(host.clock));
  }
  std::string relayedAddress() const {
    return target.address + "/p2p/" + target.id + "/p2p-circuit/p2p/" + self.toBase58();
  }

  boost::asio::io_context io;
  p2p::Context root = p2p::Context::background().withCancel();
  FakeHost host;
  FakeReserver reserver;
  HostedRelayReservation reservation{target};
  const p2p::PeerId self = peerIdNumber(40);
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST(HostedRelayTargetChoice, OnlyTheExactIdAndAddressCount) {
  const auto exact = addr(target.address);
  const auto otherPort = addr("/dns4/relay.example-qiv.net/tcp/444/wss");
  const auto otherName = addr("/dns4/relay2.example-qiv.net/tcp/443/wss");
  const auto ip = addr("/ip4/11.0.0.1/tcp/443/wss");
  const auto otherId = peerIdNumber(8);
  struct Case {
    const char* name;
    std::vector<p2p::PeerInfo> relays;
    std::optional<p2p::PeerInfo> chosen;
  } cases[] = {
      {"exact", {{relayId, {exact}}}, p2p::PeerInfo{relayId, {exact}}},
      {"right ID, another port", {{relayId, {otherPort}}}, std::nullopt},
      {"right ID, another host name", {{relayId, {otherName}}}, std::nullopt},
      {"another ID, exact address", {{otherId, {exact}}}, std::nullopt},
      {"listed twice, the exact address second", {{relayId, {otherPort}}, {relayId, {ip, exact}}},
       p2p::PeerInfo{relayId, {exact}}},
      {"exact among other addresses", {{otherId, {ip}}, {relayId, {ip, exact, otherName}}}, p2p::PeerInfo{relayId, {exact}}},
      {"no relays", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseHostedRelay(c.relays, target), c.chosen) << c.name;
}

TEST_F(HostedRelayRun, WithoutTheHostedRelayNothingHappens) {
  bool ended = false;
  std::vector<p2p::PeerInfo> relays{{relayId, {addr("/dns4/relay.example-qiv.net/tcp/80/ws")}}};
  boost::asio::co_spawn(io, [&]() -> p2p::Task<void> {
    co_await reservation.run(root, host, reserver, relays);
    ended = true;
  }, boost::asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(ended) << "returns at once, though the context never ends";
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.logs.empty());
  EXPECT_EQ(status().state, "NOT_CONFIGURED");
}

TEST_F(HostedRelayRun, ConnectsThenReservesAndReportsTheRelayedAddress) {
  reserver.answers.push_back(grantUntil(t0 + 1h));
  std::string duringFirstAttempt;
  host.onConnect = [&] { duringFirstAttempt = status().state; };
  HostedRelayReservation::Status afterFirst;
  host.onPause = [&](int n) {
    if (n == 1) afterFirst = status();
  };
  runUntilPause(1, {{relayId, {addr("/dns4/other.example-qiv.net/tcp/443/wss")}}, {relayId, {addr(target.address)}}});

  EXPECT_EQ(duringFirstAttempt, "CONNECTING");
  EXPECT_EQ(afterFirst.state, "RESERVED");
  EXPECT_EQ(afterFirst.address, relayedAddress());
  EXPECT_EQ(afterFirst.expires, t0 + 1h);
  EXPECT_EQ(afterFirst.lastError, "");
  EXPECT_EQ(host.logs, std::vector<std::string>{"QIV hosted relay reservation accepted until 2026-01-01 01:00:00 +0000 UTC"});
  // The target with its one address, within one 20-second attempt.
  ASSERT_EQ(host.connectedTo.size(), 1u);
  EXPECT_EQ(host.connectedTo[0], (p2p::PeerInfo{relayId, {addr(target.address)}}));
  EXPECT_LE(host.connectLimits[0], 20s);
  EXPECT_GT(host.connectLimits[0], 15s);
  const std::string tag = relayId.toBase58() + " qiv-hosted-relay";
  EXPECT_EQ(host.calls, (std::vector<std::string>{"protect " + tag, "connect", "unprotect " + tag}));
}

TEST(HostedRelayRenewal, OnlyWhenLessThan180SecondsAreLeft) {
  struct Case {
    std::chrono::seconds leftAtSecondPass;
    size_t reservations;
  } cases[] = {{200s, 1}, {180s, 1}, {179s, 2}};
  for (const auto& c : cases) {
    FakeHost h;
    FakeReserver r;
    r.host = &h;
    HostedRelayReservation res{target};
    // The second pass comes 15 seconds after the first, which is granted.
    r.answers.push_back(grantUntil(t0 + 15s + c.leftAtSecondPass));
    r.answers.push_back(grantUntil(t0 + 2h));
    auto ctx = p2p::Context::background().withCancel();
    h.onPause = [&](int n) {
      if (n == 2) ctx.cancel();
    };
    boost::asio::io_context loop;
    std::vector<p2p::PeerInfo> relays{{relayId, {addr(target.address)}}};
    boost::asio::co_spawn(loop, res.run(ctx, h, r, relays), boost::asio::detached);
    loop.run_for(10s);
    EXPECT_EQ(r.at.size(), c.reservations) << c.leftAtSecondPass.count() << " s left";
    // The relay stays connected: a renewal asks for the slot again only.
    EXPECT_EQ(h.connectsAt.size(), c.reservations) << c.leftAtSecondPass.count() << " s left";
  }
}

TEST_F(HostedRelayRun, ADroppedConnectionReportsReconnectingAndIsReservedAgainAtTheNextPass) {
  reserver.answers.push_back(grantUntil(t0 + 1h));
  reserver.answers.push_back(grantUntil(t0 + 2h));
  HostedRelayReservation::Status afterDrop, afterReturn;
  host.onPause = [&](int n) {
    if (n == 1) {
      host.linked = false;
      afterDrop = status();
    }
    if (n == 2) afterReturn = status();
  };
  runUntilPause(2);
  EXPECT_EQ(afterDrop.state, "RECONNECTING");
  EXPECT_EQ(afterDrop.address, "");
  EXPECT_EQ(afterDrop.expires, t0 + 1h) << "the stored expiry is shown as it is";
  ASSERT_EQ(host.connectsAt.size(), 2u);
  EXPECT_EQ(host.connectsAt[1] - host.connectsAt[0], 15s);
  EXPECT_EQ(afterReturn.state, "RESERVED");
  EXPECT_EQ(afterReturn.expires, t0 + 2h);
}

// Another task (the configured-peer dialler, say) may reconnect the relay
// between two passes. The relay ended the slot with the old connection, so
// the new one must not pass for it: the status says RECONNECTING and the
// next pass reserves again, without waiting for the old expiry.
TEST_F(HostedRelayRun, ARelayReconnectedBetweenPassesHoldsNoSlotUntilReservedAgain) {
  reserver.answers.push_back(grantUntil(t0 + 1h));
  reserver.answers.push_back(grantUntil(t0 + 2h));
  HostedRelayReservation::Status afterRedial, afterPass;
  host.onPause = [&](int n) {
    if (n == 1) {
      host.linkedAt += 5s;  // dropped and dialled again by someone else
      afterRedial = status();
    }
    if (n == 2) afterPass = status();
  };
  runUntilPause(2);
  EXPECT_EQ(afterRedial.state, "RECONNECTING");
  EXPECT_EQ(afterRedial.address, "");
  ASSERT_EQ(reserver.at.size(), 2u) << "the second pass reserves on the new connection";
  EXPECT_EQ(afterPass.state, "RESERVED");
  EXPECT_EQ(afterPass.address, relayedAddress());
  EXPECT_EQ(afterPass.expires, t0 + 2h);
}

TEST_F(HostedRelayRun, AFailedRenewalKeepsTheOldSlotWithTheErrorUntilItExpires) {
  // 100 seconds granted: every pass tries to renew, and the relay refuses.
  reserver.answers.push_back(grantUntil(t0 + 100s));
  for (int i = 0; i < 8; ++i) reserver.answers.push_back(p2p::Error("relay refused: reservation limit"));
  std::vector<HostedRelayReservation::Status> seen;  // after each pass
  host.onPause = [&](int) { seen.push_back(status()); };
  runUntilPause(8);
  // Passes at 0 (granted), 15, 30 ... 90 (refused, slot still valid), 105
  // (refused, slot over).
  ASSERT_EQ(seen.size(), 8u);
  const auto& second = seen[1];  // read at 30 s, after the pass at 15 s
  EXPECT_EQ(second.state, "RESERVED");
  EXPECT_EQ(second.address, relayedAddress());
  EXPECT_EQ(second.expires, t0 + 100s);
  EXPECT_EQ(second.lastError, "relay refused: reservation limit");
  EXPECT_EQ(second.json(), R"({"address":")" + relayedAddress() +
                               R"(","expires":"2026-01-01T00:01:40Z","last_error":"relay refused: reservation limit","state":"RESERVED"})");
  // Read at 105 s, after the pass at 90 s: still stored as reserved, but over.
  EXPECT_EQ(seen[6].state, "RECONNECTING");
  EXPECT_EQ(seen[6].address, "");
  // The pass at 105 s finds no valid slot left.
  EXPECT_EQ(seen[7].state, "RESERVE_FAILED");
  EXPECT_EQ(seen[7].expires, std::nullopt);
  EXPECT_EQ(seen[7].lastError, "relay refused: reservation limit");
  EXPECT_EQ(host.logs.size(), 8u);
  EXPECT_EQ(host.logs[1], "QIV hosted relay reservation: relay refused: reservation limit");
}

TEST_F(HostedRelayRun, FailuresWithoutAValidSlotStoreReserveFailed) {
  // The first attempt times out connecting; the second reserves; then the
  // relay goes away and cannot be reached while the slot is still valid.
  host.failedConnectTakes = 20s;
  host.connectAnswers = {p2p::Error("context deadline exceeded"), p2p::Status{}, p2p::Error("dial refused")};
  reserver.answers.push_back(grantUntil(t0 + 1h));
  std::vector<HostedRelayReservation::Status> seen;
  host.onPause = [&](int n) {
    seen.push_back(status());
    if (n == 2) host.linked = false;
  };
  runUntilPause(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].state, "RESERVE_FAILED");
  EXPECT_EQ(seen[0].expires, std::nullopt);
  EXPECT_EQ(seen[0].lastError, "context deadline exceeded");
  EXPECT_EQ(seen[1].state, "RESERVED");
  EXPECT_EQ(seen[1].lastError, "");
  // Not connected: the old slot does not count.
  EXPECT_EQ(seen[2].state, "RESERVE_FAILED");
  EXPECT_EQ(seen[2].expires, std::nullopt);
  EXPECT_EQ(seen[2].lastError, "dial refused");
  // The next attempt starts 15 seconds after the failed one ended.
  ASSERT_GE(host.connectsAt.size(), 2u);
  EXPECT_EQ(host.connectsAt[1] - host.connectsAt[0], 35s);
  EXPECT_EQ(host.logs[0], "QIV hosted relay reservation: context deadline exceeded");
}

TEST_F(HostedRelayRun, ShutdownStoresStoppedBeforeTheProtectionGoes) {
  reserver.answers.push_back(grantUntil(t0 + 1h));
  std::string storedAtUnprotect;
  host.onUnprotect = [&] { storedAtUnprotect = status().json(); };
  runUntilPause(3);
  EXPECT_EQ(storedAtUnprotect, R"({"address":"","expires":"0001-01-01T00:00:00Z","last_error":"","state":"STOPPED"})");
  EXPECT_EQ(host.calls.back(), "unprotect " + relayId.toBase58() + " qiv-hosted-relay");
}

TEST_F(HostedRelayRun, AFailureWhileShuttingDownIsStoredAndLoggedThenTheTaskStops) {
  host.onConnect = [&] { root.cancel(); };
  host.connectAnswers = {p2p::Error("context canceled")};
  std::string storedAtUnprotect;
  host.onUnprotect = [&] { storedAtUnprotect = status().state; };
  runUntilPause(100);
  EXPECT_EQ(host.logs, std::vector<std::string>{"QIV hosted relay reservation: context canceled"});
  EXPECT_EQ(host.pauses, 0) << "no wait after the last attempt";
  EXPECT_EQ(storedAtUnprotect, "STOPPED");
  EXPECT_EQ(status().state, "STOPPED");
}

TEST(HostedRelayLogTime, WholeSecondsAndFractionsWithoutTrailingZeros) {
  using namespace std::chrono;
  const SysTime base{seconds(1767225600)};
  struct Case {
    SysTime t;
    const char* text;
  } cases[] = {
      {base, "2026-01-01 00:00:00 +0000 UTC"},
      {base + 500ms, "2026-01-01 00:00:00.5 +0000 UTC"},
      {base + 123456us, "2026-01-01 00:00:00.123456 +0000 UTC"},
      {base + 86399s, "2026-01-01 23:59:59 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utcText(c.t), c.text);
}

}  // namespace
}  // namespace qiv
