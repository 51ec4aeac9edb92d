// How many connections the host keeps: trimming by the connection manager
// above its high water mark, and the hard limit on connections.
#include <algorithm>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kEcho = "/echo/1.0.0";

size_t connectedCount(const std::vector<std::shared_ptr<host::Host>>& hosts, const host::Host& to) {
  return size_t(std::count_if(hosts.begin(), hosts.end(), [&](auto& h) {
    return h->connectedness(to.id()) == host::Connectedness::Connected;
  }));
}

// Which connections the host has: a new connection to a peer differs from
// the one before it by its opening time.
std::set<std::pair<PeerId, Clock::time_point>> connectionsOf(const host::Host& h) {
  std::set<std::pair<PeerId, Clock::time_point>> out;
  for (auto& c : h.connections()) out.emplace(c.remotePeer, c.opened);
  return out;
}

// Whether `from` can still use its connection to `to`: a stream opened on a
// connection the other side has closed is refused.
Task<bool> echoWorks(host::Host& from, const host::Host& to) {
  auto s = co_await from.newStream(Context::background().withTimeout(20s), to.id(), host::only(kEcho));
  if (!s) co_return false;
  auto got = co_await roundTrip(**s, "alive");
  co_return got && *got == "alive";
}

}  // namespace

// Water marks low 2, high 4; the hub dials five leaves in turn.
TEST(HostConnManager, TrimsAboveHighWaterSparingProtectedAndYoung) {
  constexpr size_t kLeaves = 5, kLow = 2;
  struct Case {
    const char* name;
    Clock::duration grace;
    std::vector<size_t> protectedLeaves;
    size_t kept;  // connections the hub ends with
  };
  std::vector<Case> cases = {
      {"down to the low mark", 0s, {}, kLow},
      // The newest connection is the first to go when all else is equal.
      {"protected peers kept", 0s, {kLeaves - 1, 0}, kLow},
      {"young connections kept", 1h, {}, kLeaves},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto hub = makeHostWith(io, [&](host::HostOptions& o) {
      o.connManager.lowWater = kLow;
      o.connManager.highWater = 4;
      o.connManager.gracePeriod = c.grace;
      o.connManager.silencePeriod = 0s;
    });
    std::vector<std::shared_ptr<host::Host>> leaves;
    for (size_t i = 0; i < kLeaves; ++i) {
      leaves.push_back(makeHostWith(io, [](auto&) {}));
      leaves.back()->setStreamHandler(kEcho, echoStream);
    }
    hub->setStreamHandler(kEcho, echoStream);
    for (size_t i : c.protectedLeaves) EXPECT_TRUE(hub->connManager().protect(leaves[i]->id(), "test"));
    runTest(io, [&]() -> Task<void> {
      for (auto& l : leaves) {
        auto st = co_await hub->connect(Context::background().withTimeout(20s), infoOf(*l));
        EXPECT_TRUE(st) << (st ? "" : st.error().message);
      }
      if (c.kept == kLeaves) {
        // Trimming happens as a connection is added. Had one been trimmed,
        // its leaf could not open a stream on it now, or would have dialled
        // a new one.
        auto before = connectionsOf(*hub);
        for (auto& l : leaves) EXPECT_TRUE(co_await echoWorks(*l, *hub));
        EXPECT_EQ(connectionsOf(*hub), before);
      }
      EXPECT_TRUE(co_await eventually([&] { return connectedCount(leaves, *hub) == c.kept; }));
      EXPECT_TRUE(co_await eventually([&] { return hub->connections().size() == c.kept; }));
      // Settled: the kept connections serve streams, and no more are trimmed.
      for (auto& l : leaves)
        if (l->connectedness(hub->id()) == host::Connectedness::Connected) {
          EXPECT_TRUE(co_await echoWorks(*l, *hub));
        }
      EXPECT_EQ(hub->connections().size(), c.kept);
      EXPECT_EQ(connectedCount(leaves, *hub), c.kept);
      for (size_t i : c.protectedLeaves)
        EXPECT_EQ(hub->connectedness(leaves[i]->id()), host::Connectedness::Connected) << "leaf " << i;
      hub->close();
      for (auto& l : leaves) l->close();
    });
  }
}

// A silence period of zero lets every trim happen, but an idle host must
// still leave its loop idle: nothing is ready to run once it has settled.
TEST(HostConnManager, ZeroSilencePeriodLeavesTheLoopIdle) {
  boost::asio::io_context io;
  auto h = makeHostWith(io, [](host::HostOptions& o) { o.connManager.silencePeriod = 0s; });
  size_t rounds = 0;
  while (io.poll_one() > 0 && rounds < 10000) ++rounds;
  EXPECT_LT(rounds, 10000u) << "the host keeps the loop busy";
  h->close();
}

// Past maxConnections the host closes new inbound connections; a closed
// connection frees its place.
TEST(HostResourceLimits, ExtraInboundConnectionsAreClosed) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](host::HostOptions& o) {
    connmgr::ResourceLimits l;
    l.maxConnections = 2;
    l.maxInboundConnections = 2;
    o.limits = l;
  });
  server->setStreamHandler(kEcho, echoStream);
  std::vector<std::shared_ptr<host::Host>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(makeHostWith(io, [](auto&) {}));
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(co_await clients[i]->connect(ctx, infoOf(*server)));
      EXPECT_TRUE(co_await eventually([&] { return server->connections().size() == size_t(i + 1); }));
    }
    // The third handshake completes, then the server lets the connection go.
    (void)co_await clients[2]->connect(ctx, infoOf(*server));
    EXPECT_TRUE(co_await eventually([&] {
      return clients[2]->connectedness(server->id()) == host::Connectedness::NotConnected;
    }));
    EXPECT_EQ(server->connections().size(), 2u);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(co_await echoWorks(*clients[i], *server)) << "client " << i;

    clients[0]->closePeer(server->id());
    EXPECT_TRUE(co_await eventually([&] { return server->connections().size() == 1; }));
    EXPECT_TRUE(co_await clients[2]->connect(ctx, infoOf(*server)));
    EXPECT_TRUE(co_await eventually([&] { return server->connections().size() == 2; }));
    EXPECT_TRUE(co_await echoWorks(*clients[2], *server));
    server->close();
    for (auto& c : clients) c->close();
  });
}

// An inbound connection that never starts its handshake holds a pending
// slot only until the handshake timeout; then the slot serves others.
TEST(HostResourceLimits, SilentInboundHandshakeGivesUpItsSlot) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](host::HostOptions& o) {
    o.handshakeTimeout = 200ms;
    connmgr::ResourceLimits l;
    l.maxPendingInbound = 1;
    o.limits = l;
  });
  auto client = makeHostWith(io, [](auto&) {});
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    auto parts = server->listenAddrs().front().components();
    boost::asio::ip::tcp::socket silent(io);
    auto [cec] = co_await silent.async_connect(
        {boost::asio::ip::address_v4::loopback(), uint16_t(parts[1].value[0] << 8 | parts[1].value[1])},
        boost::asio::as_tuple(boost::asio::use_awaitable));
    EXPECT_FALSE(cec) << cec.message();
    co_await sleepFor(20ms);  // let the server accept it: the slot is taken
    auto refused = co_await client->connect(ctx, infoOf(*server));
    EXPECT_FALSE(refused);

    // The server drops the silent connection at its handshake timeout.
    uint8_t byte;
    auto [rec, n] = co_await silent.async_read_some(boost::asio::buffer(&byte, 1),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    EXPECT_TRUE(rec) << "the server wrote to a connection that sent nothing";
    auto st = co_await client->connect(ctx, infoOf(*server));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    client->close();
    server->close();
  });
}

// A connection that sends nothing is dropped at the short first-bytes
// limit; one that has begun its handshake keeps the whole handshake limit.
TEST(HostResourceLimits, SilentInboundIsDroppedAtTheFirstBytesLimit) {
  constexpr Clock::duration kFirstBytes = 200ms, kHandshake = 4s;
  struct Case {
    const char* name;
    std::string sends;   // then nothing more
    bool droppedEarly;   // well before the handshake limit
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", true},
      {"the first bytes of a multistream header", "\x13/multistream", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto server = makeHostWith(io, [&](host::HostOptions& o) {
      o.handshakeTimeout = kHandshake;
      o.handshakeFirstBytesTimeout = kFirstBytes;
    });
    runTest(io, [&]() -> Task<void> {
      constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
      auto parts = server->listenAddrs().front().components();
      boost::asio::ip::tcp::socket peer(io);
      auto start = Clock::now();
      auto [cec] = co_await peer.async_connect(
          {boost::asio::ip::address_v4::loopback(), uint16_t(parts[1].value[0] << 8 | parts[1].value[1])}, tuple);
      EXPECT_FALSE(cec) << cec.message();
      if (!c.sends.empty()) {
        auto [wec, w] = co_await boost::asio::async_write(peer, boost::asio::buffer(c.sends), tuple);
        EXPECT_FALSE(wec) << wec.message();
      }
      // Whatever the server says first (its multistream header, once the
      // dialer has spoken), the reads end when it drops the connection.
      uint8_t buf[256];
      for (;;) {
        auto [rec, n] = co_await peer.async_read_some(boost::asio::buffer(buf), tuple);
        if (rec) break;
      }
      auto after = Clock::now() - start;
      EXPECT_GE(after, kFirstBytes);
      if (c.droppedEarly) {
        EXPECT_LT(after, kHandshake - 1s) << "held until the handshake limit";
      } else {
        EXPECT_GE(after, kHandshake - 100ms) << "dropped though it had started";
      }
      server->close();
    });
  }
}

// Our own dial past the limit fails, naming the limit, rather than
// reporting a connection that is already closed.
TEST(HostResourceLimits, OutboundDialPastTheLimitFails) {
  boost::asio::io_context io;
  auto client = makeHostWith(io, [](host::HostOptions& o) {
    connmgr::ResourceLimits l;
    l.maxConnections = 1;
    l.maxInboundConnections = 1;
    o.limits = l;
  });
  auto a = makeHostWith(io, [](auto&) {}), b = makeHostWith(io, [](auto&) {});
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    EXPECT_TRUE(co_await client->connect(ctx, infoOf(*a)));
    auto st = co_await client->connect(ctx, infoOf(*b));
    EXPECT_FALSE(st);
    if (!st) { EXPECT_NE(st.error().message.find("too many connections"), std::string::npos) << st.error().message; }
    EXPECT_EQ(client->connections().size(), 1u);
    client->close();
    a->close();
    b->close();
  });
}
