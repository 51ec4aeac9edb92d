// The host's event bus: what a service hears of connections and identify,
// in order, and that nobody waits for a subscriber.
#include <variant>

#include <boost/asio/post.hpp>

#include "host_fixture.h"
#include "p2p/core/events.h"
#include "p2p/host/eventbus/event_bus.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

struct Tick {
  int n;
};
struct Tock {
  std::string s;
};

}  // namespace

// A queue that is full gives up its oldest events and says how many; one
// subscription to several types keeps their emission order.
TEST(EventBus, BoundedQueuesKeepOrderAndCountLosses) {
  boost::asio::io_context io;
  eventbus::EventBus bus(io.get_executor());
  auto small = bus.subscribe<Tick>(2);
  auto mixed = bus.subscribe<Tick, Tock>();
  EXPECT_TRUE(bus.hasSubscribers<Tock>());
  for (int i = 1; i <= 3; ++i) bus.emit(Tick{i});
  bus.emit(Tock{"x"});
  EXPECT_EQ(small.dropped(), 1u);
  EXPECT_EQ(small.tryNext()->n, 2);
  EXPECT_EQ(small.tryNext()->n, 3);
  EXPECT_FALSE(small.tryNext());
  std::vector<std::string> seen;
  while (auto e = mixed.tryNext())
    seen.push_back(std::holds_alternative<Tick>(*e) ? std::to_string(std::get<Tick>(*e).n) : std::get<Tock>(*e).s);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "x"}));
  EXPECT_EQ(mixed.dropped(), 0u);

  // A reader waiting when the bus closes gets what is left, then the end.
  bus.emit(Tick{4});
  bool ended = false;
  runTest(io, [&]() -> Task<void> {
    auto first = co_await small.next();
    EXPECT_TRUE(first && first->n == 4);
    boost::asio::post(io, [&] { bus.close(); });
    EXPECT_FALSE(co_await small.next());
    ended = true;
  });
  EXPECT_TRUE(ended);
  // A subscription that is gone costs the emitter nothing.
  { auto gone = bus.subscribe<Tock>(); }
  bus.emit(Tock{"y"});
}

// Both ends hear of a connection in the order it happened: opened,
// identified, closed; with the direction, transport and no limits.
TEST(HostEvents, ConnectIdentifyCloseInOrder) {
  boost::asio::io_context io;
  auto a = makeHost(io, {"/noise"}), b = makeHost(io, {"/noise"});
  using Sub = eventbus::Subscription<event::ConnectionOpened, event::PeerIdentified, event::ConnectionClosed>;
  Sub onA = a->eventBus().subscribe<event::ConnectionOpened, event::PeerIdentified, event::ConnectionClosed>();
  Sub onB = b->eventBus().subscribe<event::ConnectionOpened, event::PeerIdentified, event::ConnectionClosed>();
  struct End {
    Sub* sub;
    host::Host* other;
    Direction dir;
  };
  // Built outside the coroutine: braced lists inside one trip GCC 12.
  const std::vector<End> ends = {{&onA, b.get(), Direction::Outbound}, {&onB, a.get(), Direction::Inbound}};
  const std::vector<Sub*> subs = {&onA, &onB};
  runTest(io, [&]() -> Task<void> {
    auto st = co_await a->connect(Context::background().withTimeout(20s), infoOf(*b));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    for (const End& end : ends) {
      auto opened = co_await end.sub->next();
      EXPECT_TRUE(opened && std::holds_alternative<event::ConnectionOpened>(*opened));
      if (opened && std::holds_alternative<event::ConnectionOpened>(*opened)) {
        auto& o = std::get<event::ConnectionOpened>(*opened);
        EXPECT_EQ(o.info.remotePeer, end.other->id());
        EXPECT_EQ(o.info.direction, end.dir);
        EXPECT_EQ(o.info.transport, "tcp");
        EXPECT_FALSE(o.info.limited());
        EXPECT_TRUE(o.connection.lock());
      }
      auto identified = co_await end.sub->next();
      EXPECT_TRUE(identified && std::holds_alternative<event::PeerIdentified>(*identified));
      if (identified && std::holds_alternative<event::PeerIdentified>(*identified)) {
        auto& i = std::get<event::PeerIdentified>(*identified);
        EXPECT_EQ(i.peer, end.other->id());
        EXPECT_NE(std::find(i.protocols.begin(), i.protocols.end(), "/ipfs/id/1.0.0"), i.protocols.end());
        EXPECT_EQ(i.listenAddrs, end.other->addrs());
      }
    }
    a->closePeer(b->id());
    for (Sub* sub : subs) {
      auto closed = co_await sub->next();
      EXPECT_TRUE(closed && std::holds_alternative<event::ConnectionClosed>(*closed));
    }
    EXPECT_EQ(onA.dropped() + onB.dropped(), 0u);
  });
  a->close();
  b->close();
}

// A subscriber that never reads fills its queue and loses events; the
// host dials and serves as if it were not there.
TEST(HostEvents, SlowSubscriberDoesNotBlockDials) {
  boost::asio::io_context io;
  auto a = makeHost(io, {"/noise"});
  std::vector<std::shared_ptr<host::Host>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(makeHost(io, {"/noise"}));
  auto stuck = a->eventBus().subscribe<event::ConnectionOpened, event::ConnectionClosed>(1);
  runTest(io, [&]() -> Task<void> {
    for (auto& p : peers) {
      auto st = co_await a->connect(Context::background().withTimeout(20s), infoOf(*p));
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
      auto rtt = co_await a->ping(Context::background().withTimeout(20s), p->id());
      EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().message);
    }
    EXPECT_EQ(a->connectedPeers().size(), peers.size());
    EXPECT_EQ(stuck.queued(), 1u);
    EXPECT_EQ(stuck.dropped(), peers.size() - 1);
  });
  a->close();
  for (auto& p : peers) p->close();
}

// The advertised set changing is told once, with what came and went.
TEST(HostEvents, LocalProtocolsChangedOnHandlerChanges) {
  boost::asio::io_context io;
  auto a = makeHost(io, {"/noise"});
  auto sub = a->eventBus().subscribe<event::LocalProtocolsChanged>();
  a->setStreamHandler("/test/one", [](std::shared_ptr<Stream>) -> Task<void> { co_return; });
  a->removeStreamHandler("/test/one");
  auto first = sub.tryNext(), second = sub.tryNext();
  ASSERT_TRUE(first && second);
  EXPECT_NE(std::find(first->current.begin(), first->current.end(), "/test/one"), first->current.end());
  EXPECT_EQ(std::find(second->current.begin(), second->current.end(), "/test/one"), second->current.end());
  a->close();
}
