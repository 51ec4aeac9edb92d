/*
 * Runs the automatic relay service inside a host, with two more hosts as relays, a fake that
 * grants or refuses reservations, and a fixed list of candidates. The service draws candidates
 * from the source, reserves slots with them and has the node advertise the relayed addresses; a
 * lost connection or a reachability event makes it give slots up or take them again. All hosts
 * share one io_context, so the tests wait for slots with eventually(). start() relies on the
 * reserver and candidates that SetUp() prepares.
 */
#include "p2p/host/autorelay/autorelay_service.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "../host/host_fixture.h"
#include "p2p/core/events.h"
#include "p2p/host/eventbus/event_bus.h"

namespace p2p::autorelay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::runTest;

// The fake grants exactly this address and the tests look for it, so both sides match by plain
// comparison. The relay must have at least one address.
Multiaddr circuitOf(const PeerInfo& relay) {
  return *Multiaddr::parse(relay.addrs[0].toString() + "/p2p/" + relay.id.toBase58() + "/p2p-circuit");
}

bool contains(const std::vector<Multiaddr>& list, const Multiaddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// Grants a slot at the relays it was told to, after connecting to them as
// the real client does, so that the connection exists and can be lost;
// refuses every other peer.
class FakeReserver final : public circuitv2::Reserver {
 public:
  // Not owned; it has to be set before the first reservation that is granted, which connects
  // through it.
  host::Host* node = nullptr;
  std::set<PeerId> granting;
  // Counts refused attempts too, so an unchanged number means that no relay was asked at all.
  int calls = 0;

  Task<Result<circuitv2::GrantedReservation>> reserve(Context ctx, PeerInfo relay) override {
    ++calls;
    // Refused before connecting, so these candidates need nothing listening at their address.
    if (!granting.count(relay.id)) co_return Error("relay refused the reservation");
    if (auto st = co_await node->connect(ctx, relay); !st) co_return st.error();
    circuitv2::GrantedReservation g;
    g.relay = relay.id;
    // An hour ahead, so no slot expires during a test.
    g.expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;
    g.relayedAddrs = {circuitOf(relay)};
    co_return g;
  }
};

// Hands out its own copy of the list once, then signals the end with an empty optional.
class ListStream final : public CandidateStream {
 public:
  explicit ListStream(std::vector<PeerInfo> list) : left_(list.begin(), list.end()) {}
  Task<std::optional<PeerInfo>> next() override {
    if (left_.empty()) co_return std::nullopt;
    auto p = left_.front();
    left_.pop_front();
    co_return p;
  }

 private:
  std::deque<PeerInfo> left_;
};

// A node with automatic relay over two relays that grant slots and two
// candidates that refuse.
class AutoRelayOverHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto noop = [](host::HostOptions&) {};
    node = testing::makeHostWith(io, noop);
    for (auto* r : {&relay1, &relay2}) {
      *r = testing::makeHostWith(io, noop);
      reserver->granting.insert((*r)->id());
    }
    // The fake keeps a bare pointer, while the fixture's shared pointer keeps the node alive.
    reserver->node = node.get();
    candidates = {testing::infoOf(*relay1), testing::infoOf(*relay2),
                  {testing::randomPeerId(), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/9")}},
                  {testing::randomPeerId(), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/9")}}};
  }
  void TearDown() override {
    for (auto& h : {node, relay1, relay2}) h->close();
    // A stopped io_context would return from run_for() at once, so it is restarted to let the
    // handlers of the closing hosts run.
    io.restart();
    io.run_for(50ms);
  }
  void start() {
    Config config;
    // Refusals are answered by the next candidates without waiting.
    config.bootDelay = 0s;
    // Short, so that a relay lost in a test is soon offered again.
    config.sourceInterval = 10ms;
    CandidateSource source = [this](Context, int num) {
      ++sourceCalls;
      EXPECT_EQ(num, 20);
      // A new stream for each request, so the same candidates are offered every time.
      return std::make_shared<ListStream>(candidates);
    };
    node->addService(startService(node, reserver, source, config));
  }
  bool holdsBoth() {
    auto a = node->addrs();
    return contains(a, circuitOf(testing::infoOf(*relay1))) && contains(a, circuitOf(testing::infoOf(*relay2)));
  }
  bool advertisesNoCircuit() {
    for (auto& a : node->addrs())
      if (a.toString().ends_with("/p2p-circuit")) return false;
    return true;
  }

  // Declared before the hosts and so destroyed after them, as they run on it.
  boost::asio::io_context io;
  std::shared_ptr<host::Host> node, relay1, relay2;
  std::shared_ptr<FakeReserver> reserver = std::make_shared<FakeReserver>();
  std::vector<PeerInfo> candidates;
  int sourceCalls = 0;
};

TEST_F(AutoRelayOverHost, AdvertisesTheRelayedAddressesAndTakesALostOneBack) {
  // Subscribed before the service starts, so the events for the gained addresses are queued here
  // as well.
  auto changes = node->eventBus().subscribe<event::LocalAddressesChanged>();
  start();
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await eventually([&] { return holdsBoth(); }));
    EXPECT_TRUE(node->connManager().isProtected(relay1->id(), kProtectTag));
    EXPECT_TRUE(node->connManager().isProtected(relay2->id(), kProtectTag));
    // Two slots and no more.
    size_t circuits = 0;
    for (auto& a : node->addrs()) circuits += a.toString().ends_with("/p2p-circuit");
    EXPECT_EQ(circuits, 2u);
    // Peers hear of them through identify push.
    const auto throughRelay2 = circuitOf(testing::infoOf(*relay2));
    EXPECT_TRUE(co_await eventually([&] { return contains(relay1->peerStore().addrs(node->id()), throughRelay2); }));

    // The connection to a relay goes: so do its address and protection.
    node->closePeer(relay1->id());
    bool removed = false;
    const auto lost = circuitOf(testing::infoOf(*relay1));
    // Skips the earlier events until one reports the lost address. If the subscription ends first,
    // the loop stops and the check after it fails instead of hanging.
    while (!removed) {
      auto e = co_await changes.next();
      if (!e) break;
      removed = contains(e->removed, lost);
    }
    EXPECT_TRUE(removed);
    EXPECT_FALSE(contains(node->addrs(), lost));
    // The relay is still offered and not backed off: it is taken again.
    EXPECT_TRUE(co_await eventually([&] { return holdsBoth(); }));
  });
}

TEST_F(AutoRelayOverHost, StopsWhilePublicAndStartsAgainWhenPrivate) {
  start();
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await eventually([&] { return holdsBoth(); }));
    node->eventBus().emit(event::ReachabilityChanged{event::Reachability::Public});
    // Nothing is awaited between the event and these checks, so the service must have dropped its
    // slots and protection before emit() returned.
    EXPECT_TRUE(advertisesNoCircuit());
    EXPECT_FALSE(node->connManager().isProtected(relay1->id(), kProtectTag));
    int callsWhilePublic = reserver->calls;
    int sourceWhilePublic = sourceCalls;
    // Ten source intervals: a service still running would have had time to ask again.
    co_await testing::sleepFor(100ms);
    EXPECT_EQ(reserver->calls, callsWhilePublic);
    EXPECT_EQ(sourceCalls, sourceWhilePublic);
    EXPECT_TRUE(advertisesNoCircuit());

    node->eventBus().emit(event::ReachabilityChanged{event::Reachability::Private});
    // Both relays are taken again, so giving the slots up on purpose did not back them off as a
    // failure would.
    EXPECT_TRUE(co_await eventually([&] { return holdsBoth(); }));
  });
}

}  // namespace
}  // namespace p2p::autorelay
