// Limited connections (through a relay, here the in-memory transport with
// limits): what connect, connectedness and new streams make of them.
#include "host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/core/events.h"
#include "p2p/host/eventbus/event_bus.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

// Built outside the coroutines: braced lists inside them trip GCC 12.
PeerInfo at(const PeerId& id, const std::string& addr) { return PeerInfo{id, {ma(addr)}}; }

ConnectionLimits relayLimits() {
  ConnectionLimits l;
  l.duration = 2min;
  l.bytes = 131072;
  l.relay = randomPeerId();
  return l;
}

Context marked() { return Context::background().withTimeout(20s).withLimitedConnection("test"); }
Context plain() { return Context::background().withTimeout(20s); }

class Limited : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<memory::MemoryNetwork> net = std::make_shared<memory::MemoryNetwork>();
};

}  // namespace

// Over the in-memory transport without limits, hosts connect as over
// TCP: a direct connection of transport "memory".
TEST_F(Limited, UnlimitedMemoryConnectionIsDirect) {
  auto a = makeMemoryHost(io, net, "a"), b = makeMemoryHost(io, net, "b");
  ASSERT_TRUE(a && b);
  runTest(io, [&]() -> Task<void> {
    auto st = co_await a->connect(plain(), at(b->id(), "/memory/b"));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    EXPECT_EQ(a->connectedness(b->id()), host::Connectedness::Connected);
    auto conns = a->connections();
    EXPECT_TRUE(conns.size() == 1 && conns[0].transport == "memory" && !conns[0].limited());
    auto rtt = co_await b->ping(plain(), a->id());
    EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().message);
  });
  a->close();
  b->close();
}

// With only a limited connection: connect succeeds with the marker and
// reports Limited; without it (or asking for direct only) the peer must be
// dialled directly, which fails while it has no direct address. Streams
// follow the same rule.
TEST_F(Limited, ConnectAndConnectednessOverALimitedConnection) {
  auto limits = relayLimits();
  auto a = makeMemoryHost(io, net, "a", limits), b = makeMemoryHost(io, net, "b", limits);
  ASSERT_TRUE(a && b);
  b->setStreamHandler("/test/echo", echoStream);
  auto events = a->eventBus().subscribe<event::ConnectionOpened>();
  const PeerInfo viaRelay = at(b->id(), "/memory/b");
  struct Case {
    const char* name;
    std::function<Context()> ctx;
    bool succeeds;
  };
  // Without the marker a stream waits for a direct connection until its
  // deadline (a later test shows it); here none ever comes.
  auto briefly = [] { return Context::background().withTimeout(200ms); };
  const std::vector<Case> cases = {
      {"no marker", briefly, false},
      {"direct only", [] { return plain().withDirectOnly(); }, false},
      {"marker, then direct only", [] { return marked().withDirectOnly(); }, false},
      {"marker", marked, true},
  };
  runTest(io, [&]() -> Task<void> {
    EXPECT_FALSE(co_await a->connect(plain(), viaRelay));
    EXPECT_EQ(a->connectedness(b->id()), host::Connectedness::NotConnected);

    auto st = co_await a->connect(marked(), viaRelay);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    EXPECT_EQ(a->connectedness(b->id()), host::Connectedness::Limited);
    EXPECT_EQ(b->connectedness(a->id()), host::Connectedness::Limited);
    auto opened = events.tryNext();
    EXPECT_TRUE(opened && opened->info.limits == std::optional<ConnectionLimits>(limits));
    EXPECT_TRUE(co_await a->connect(marked(), viaRelay));  // the limited one is enough

    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(bool(co_await a->connect(c.ctx(), viaRelay)), c.succeeds);
      auto s = co_await a->newStream(c.ctx(), b->id(), host::only("/test/echo"));
      EXPECT_EQ(bool(s), c.succeeds) << (s ? "" : s.error().message);
      if (s) {
        auto answer = co_await roundTrip(**s, "over the relay");
        EXPECT_TRUE(answer && *answer == "over the relay");
      }
      EXPECT_EQ(a->connectedness(b->id()), host::Connectedness::Limited);
    }
    EXPECT_EQ(a->connections().size(), 1u);
  });
  a->close();
  b->close();
}

// A peer reached over a limited connection that also has a direct address:
// connect without the marker dials it and the peer becomes Connected; the
// limited connection stays, and streams prefer the direct one.
TEST_F(Limited, ConnectWithoutMarkerDialsADirectConnection) {
  auto limits = relayLimits();
  auto a = makeMemoryHost(io, net, "a", limits);
  auto b = makeMemoryHost(io, net, "b", limits, {"/ip4/127.0.0.1/tcp/0"});
  ASSERT_TRUE(a && b);
  b->setStreamHandler("/test/echo", echoStream);
  const PeerInfo direct{b->id(), b->listenAddrs()};
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await a->connect(marked(), at(b->id(), "/memory/b")));
    EXPECT_EQ(a->connectedness(b->id()), host::Connectedness::Limited);
    auto st = co_await a->connect(plain(), direct);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    EXPECT_EQ(a->connectedness(b->id()), host::Connectedness::Connected);
    size_t limited = 0, direct = 0;
    for (auto& c : a->connections()) (c.limited() ? limited : direct)++;
    EXPECT_EQ(limited, 1u);
    EXPECT_EQ(direct, 1u);
    auto s = co_await a->newStream(marked(), b->id(), host::only("/test/echo"));
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto conn = (*s)->connection();
    EXPECT_TRUE(conn && !conn->info().limited() && conn->info().transport == "tcp");
    (*s)->reset();
  });
  a->close();
  b->close();
}

// A stream without the marker, to a peer reached only over a limited
// connection and not dialable directly, waits for a direct connection (the
// one hole punching brings, here made by the peer dialling back): it gets
// that connection when it comes, and a clear error when none comes by its
// deadline, when the limited connection goes first, or when it asked for a
// direct dial only. Bare hosts: no identify tells either side the other's
// direct addresses.
TEST_F(Limited, StreamWithoutMarkerWaitsForADirectConnection) {
  enum class Then { PeerDialsBack, Nothing, RelayCloses };
  struct Case {
    const char* name;
    Then then;
    bool directOnly;
    bool succeeds;
    const char* errorText;
  };
  const std::vector<Case> cases = {
      {"a direct connection comes", Then::PeerDialsBack, false, true, ""},
      {"none comes by the deadline", Then::Nothing, false, false, "deadline"},
      {"the limited connection closes", Then::RelayCloses, false, false, "closed"},
      {"direct only does not wait", Then::PeerDialsBack, true, false, "no good addresses"},
  };
  auto limits = relayLimits();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto net = std::make_shared<memory::MemoryNetwork>();
    auto tcp = [](host::HostOptions& o) { o.listenAddrs.push_back(ma("/ip4/127.0.0.1/tcp/0")); };
    auto a = makeMemoryHostWith(io, net, "a", limits, tcp, true);
    auto b = makeMemoryHostWith(io, net, "b", limits, tcp, true);
    ASSERT_TRUE(a && b);
    b->setStreamHandler("/test/echo", echoStream);
    const PeerInfo aDirect{a->id(), a->listenAddrs()};
    runTest(io, [&]() -> Task<void> {
      EXPECT_TRUE(co_await a->connect(marked(), at(b->id(), "/memory/b")));
      std::optional<Result<std::shared_ptr<Stream>>> got;
      auto ctx = Context::background().withTimeout(c.then == Then::Nothing ? 300ms : 20s);
      if (c.directOnly) ctx = ctx.withDirectOnly();
      boost::asio::co_spawn(
          io, [&]() -> Task<void> { got = co_await a->newStream(ctx, b->id(), host::only("/test/echo")); },
          boost::asio::detached);
      co_await sleepFor(100ms);
      if (c.directOnly) EXPECT_TRUE(got.has_value()) << "a direct-only stream fails at once";
      if (!c.directOnly) EXPECT_FALSE(got.has_value()) << "the stream waits";
      if (c.then == Then::PeerDialsBack) EXPECT_TRUE(co_await b->connect(plain(), aDirect));
      if (c.then == Then::RelayCloses)
        for (auto& conn : a->connectionsTo(b->id())) conn->close();
      EXPECT_TRUE(co_await eventually([&] { return got.has_value(); }));
      if (!got) co_return;
      EXPECT_EQ(bool(*got), c.succeeds) << (*got ? "" : got->error().message);
      if (bool(*got) != c.succeeds) co_return;
      if (c.succeeds) {
        auto conn = (**got)->connection();
        EXPECT_TRUE(conn && !conn->info().limited());
        auto answer = co_await roundTrip(***got, "direct");
        EXPECT_TRUE(answer && *answer == "direct");
      } else {
        EXPECT_NE(got->error().message.find(c.errorText), std::string::npos) << got->error().message;
        if (!c.directOnly) EXPECT_EQ(got->error().id, host::limitedConnectionError().id);
      }
    });
    a->close();
    b->close();
  }
}
