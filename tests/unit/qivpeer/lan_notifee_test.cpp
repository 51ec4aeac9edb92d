#include "qivpeer/lan_notifee.h"

#include <gtest/gtest.h>

#include "../host/host_fixture.h"
#include "p2p/base/notifier.h"
#include "test_ids.h"

using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::PeerInfo;
using p2p::testing::eventually;
using p2p::testing::makeHost;
using p2p::testing::runTest;
using p2p::testing::sleepFor;
using qiv::testing::peerIdNumber;

namespace {

namespace asio = boost::asio;

Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

struct Dial {
  PeerInfo info;
  p2p::Clock::duration limit;
};

class LanNotifeeTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<p2p::host::Host> host = makeHost(io, {"/noise"});
  qiv::LanNotifee lan{io.get_executor()};
  std::vector<Dial> dials;
  int inProgress = 0, mostAtOnce = 0;
  // Each connect lasts this long, so overlapping connects would show.
  p2p::Clock::duration connectTakes = 0ms;

  qiv::ConnectFn recorder() {
    return [this](p2p::Context ctx, PeerInfo p) -> p2p::Task<p2p::Status> {
      dials.push_back({p, *ctx.deadline() - p2p::Clock::now()});
      mostAtOnce = std::max(mostAtOnce, ++inProgress);
      co_await sleepFor(connectTakes);
      --inProgress;
      co_return p2p::Status{};
    };
  }
  std::shared_ptr<bool> start(p2p::Context run) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, [this, run, done]() -> p2p::Task<void> {
      co_await lan.run(run, *host, recorder());
      *done = true;
    }, asio::detached);
    return done;
  }
  ~LanNotifeeTest() override { host->close(); }
};

TEST_F(LanNotifeeTest, ConnectsOverLanAddressesOnlyAndNeverToItself) {
  struct Case {
    const char* what;
    PeerInfo announced;
    std::vector<Multiaddr> dialled;  // empty: no connect
  };
  const std::vector<Case> cases = {
      {"private addresses, in order",
       {peerIdNumber(2), {ma("/ip4/192.168.1.4/tcp/1"), ma("/ip6/fd00::4/udp/1/quic-v1"), ma("/ip4/10.0.0.4/tcp/1")}},
       {ma("/ip4/192.168.1.4/tcp/1"), ma("/ip6/fd00::4/udp/1/quic-v1"), ma("/ip4/10.0.0.4/tcp/1")}},
      {"public addresses left out",
       {peerIdNumber(3), {ma("/ip4/8.8.8.8/tcp/1"), ma("/ip4/192.168.1.5/tcp/1"), ma("/ip6/2600::1/tcp/1")}},
       {ma("/ip4/192.168.1.5/tcp/1")}},
      {"only public addresses", {peerIdNumber(4), {ma("/ip4/8.8.8.8/tcp/1"), ma("/ip6/2600::1/tcp/1")}}, {}},
      {"no addresses", {peerIdNumber(5), {}}, {}},
      {"ourselves", {PeerId(), {ma("/ip4/192.168.1.6/tcp/1")}}, {}},
  };
  runTest(io, [&]() -> p2p::Task<void> {
    auto run = p2p::Context::background().withCancel();
    auto done = start(run);
    for (auto c : cases) {
      if (c.announced.id == PeerId()) c.announced.id = host->id();
      dials.clear();
      lan.HandlePeerFound(c.announced);
      // A marker peer behind it shows the case has been handled.
      lan.HandlePeerFound({peerIdNumber(99), {ma("/ip4/192.168.9.9/tcp/9")}});
      EXPECT_TRUE(co_await eventually([&] { return !dials.empty() && dials.back().info.id == peerIdNumber(99); }));
      dials.pop_back();
      if (c.dialled.empty()) {
        EXPECT_TRUE(dials.empty()) << c.what;
        continue;
      }
      if (dials.size() != 1) {
        ADD_FAILURE() << c.what << ": " << dials.size() << " connects";
        continue;
      }
      EXPECT_EQ(dials[0].info.id, c.announced.id) << c.what;
      EXPECT_EQ(dials[0].info.addrs, c.dialled) << c.what;
      EXPECT_GT(dials[0].limit, 3s) << c.what;
      EXPECT_LE(dials[0].limit, qiv::lanConnectTimeout) << c.what;
    }
    run.cancel();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
  });
}

// The receiver never waits: with 16 announcements queued a 17th is
// dropped, and the queued ones are connected one at a time.
TEST_F(LanNotifeeTest, SeventeenthAnnouncementWhileSixteenWaitIsDropped) {
  for (int i = 0; i < 17; ++i) lan.HandlePeerFound({peerIdNumber(uint8_t(10 + i)), {ma("/ip4/192.168.1.1/tcp/1")}});
  EXPECT_EQ(lan.waiting(), qiv::lanQueueRoom);
  connectTakes = 5ms;
  runTest(io, [&]() -> p2p::Task<void> {
    auto run = p2p::Context::background().withCancel();
    auto done = start(run);
    EXPECT_TRUE(co_await eventually([&] { return dials.size() == 16 && inProgress == 0; }));
    co_await sleepFor(50ms);
    EXPECT_EQ(dials.size(), 16u);
    for (size_t i = 0; i < dials.size(); ++i) EXPECT_EQ(dials[i].info.id, peerIdNumber(uint8_t(10 + i)));
    EXPECT_EQ(mostAtOnce, 1);
    // Room again once the queue has drained.
    lan.HandlePeerFound({peerIdNumber(40), {ma("/ip4/192.168.1.1/tcp/1")}});
    EXPECT_TRUE(co_await eventually([&] { return dials.size() == 17; }));
    run.cancel();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
  });
}

TEST_F(LanNotifeeTest, RunEndsWhenItsContextEndsWhileWaiting) {
  runTest(io, [&]() -> p2p::Task<void> {
    auto run = p2p::Context::background().withCancel();
    auto done = start(run);
    co_await sleepFor(20ms);
    EXPECT_FALSE(*done);
    run.cancel();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
    // Announcements after the end are only queued.
    lan.HandlePeerFound({peerIdNumber(7), {ma("/ip4/192.168.1.1/tcp/1")}});
    co_await sleepFor(20ms);
    EXPECT_TRUE(dials.empty());
  });
}

}  // namespace
