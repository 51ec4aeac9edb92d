// Dialling peers from the host: joined dials, failures that explain
// themselves, callers' contexts, and refusing to dial ourselves.
#include <boost/asio/ip/tcp.hpp>

#include "held_relay.h"
#include "host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kEcho = "/echo/1.0.0";

// A loopback port nothing listens on (bound once, then released).
Multiaddr deadPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  auto port = a.local_endpoint().port();
  a.close();
  return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Callers that arrive while a dial is in flight wait for it instead of
// starting their own: one TCP connection, one host connection, all served.
TEST(HostDial, ConcurrentCallersJoinOneDial) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](auto&) {});
  auto client = makeHostWith(io, [](auto&) {});
  server->setStreamHandler(kEcho, echoStream);
  HeldRelay relay(io, server->listenAddrs().front());
  auto relayAddr = relay.addr();
  ASSERT_TRUE(client->peerStore().addAddrs(server->id(), std::span(&relayAddr, 1), peerstore::kTempAddrTTL));

  const PeerInfo viaRelay{server->id(), {relayAddr}};
  constexpr int kStreams = 4, kConnects = 4;
  int done = 0;
  std::vector<std::string> failures;
  std::vector<std::shared_ptr<Stream>> streams;
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < kStreams; ++i)
      boost::asio::co_spawn(ex, [&, ctx]() -> Task<void> {
        auto s = co_await client->newStream(ctx, server->id(), host::only(kEcho));
        if (s) streams.push_back(*s);
        else failures.push_back(s.error().message);
        ++done;
      }, boost::asio::detached);
    for (int i = 0; i < kConnects; ++i)
      boost::asio::co_spawn(ex, [&, ctx]() -> Task<void> {
        auto st = co_await client->connect(ctx, viaRelay);
        if (!st) failures.push_back(st.error().message);
        ++done;
      }, boost::asio::detached);

    // Every caller is waiting on the held dial before it may complete.
    EXPECT_TRUE(co_await eventually([&] { return relay.accepted() >= 1; }));
    co_await sleepFor(20ms);
    EXPECT_EQ(done, 0);
    relay.open();
    EXPECT_TRUE(co_await eventually([&] { return done == kStreams + kConnects; }));

    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(relay.accepted(), 1u);
    EXPECT_EQ(client->connections().size(), 1u);
    for (auto& s : streams) {
      auto got = co_await roundTrip(*s, "joined");
      EXPECT_TRUE(got && *got == "joined") << (got ? *got : got.error().message);
    }
    EXPECT_TRUE(co_await eventually([&] { return server->connections().size() == 1; }));
    EXPECT_EQ(server->connections().size(), 1u);
    client->close();
    server->close();
  });
}

// A dial that fails names every address it tried and what went wrong there.
TEST(HostDial, FailureNamesEachAddressAndWhy) {
  boost::asio::io_context io;
  auto client = makeHostWith(io, [](auto&) {});
  auto other = makeHostWith(io, [](auto&) {});  // live, but not the peer we ask for
  struct Case {
    const char* name;
    std::vector<Multiaddr> addrs;
    std::vector<std::string> reasons;  // in the error, one per address
  };
  std::vector<Case> cases = {
      {"two dead ports", {deadPort(), deadPort()}, {"refused", "refused"}},
      {"dead port and wrong peer", {deadPort(), other->listenAddrs().front()}, {"refused", "mismatch"}},
  };
  runTest(io, [&]() -> Task<void> {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      PeerId target = randomPeerId();
      const PeerInfo info{target, c.addrs};  // named: GCC 12 mishandles braced temporaries in co_await
      auto st = co_await client->connect(Context::background().withTimeout(20s), info);
      EXPECT_FALSE(st);
      if (st) continue;
      const std::string& msg = st.error().message;
      EXPECT_TRUE(contains(msg, target.toBase58())) << msg;
      for (size_t i = 0; i < c.addrs.size(); ++i) {
        // Each address has its own line with its reason.
        auto at = msg.find("[" + c.addrs[i].toString() + "]");
        EXPECT_NE(at, std::string::npos) << msg;
        if (at == std::string::npos) continue;
        auto line = msg.substr(at, msg.find('\n', at) - at);
        EXPECT_TRUE(contains(line, c.reasons[i])) << line;
      }
    }
    EXPECT_TRUE(client->connections().empty());
    client->close();
    other->close();
  });
}

// Without an address that can be dialled there is nothing to try; the
// error says so, and a later dial with a good address is not held back by
// the failed one.
TEST(HostDial, NoDialableAddress) {
  boost::asio::io_context io;
  auto client = makeHostWith(io, [](auto&) {});
  auto server = makeHostWith(io, [](auto&) {});
  struct Case {
    const char* name;
    std::vector<Multiaddr> addrs;
  };
  std::vector<Case> cases = {
      {"none at all", {}},
      {"another transport", {*Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic")}},  // draft QUIC
      {"only our own address", client->listenAddrs()},
      {"another peer's address",
       {server->listenAddrs().front().encapsulate(*Multiaddr::parse("/p2p/" + randomPeerId().toBase58()))}},
  };
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      const PeerInfo info{server->id(), c.addrs};
      auto st = co_await client->connect(ctx, info);
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_TRUE(contains(st.error().message, "no good addresses")) << st.error().message;
        EXPECT_TRUE(contains(st.error().message, server->id().toBase58())) << st.error().message;
      }
      auto s = co_await client->newStream(ctx, server->id(), host::only(kEcho));
      EXPECT_FALSE(s);
    }
    auto st = co_await client->connect(ctx, infoOf(*server));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    client->close();
    server->close();
  });
}

// A caller whose context ends stops waiting; the dial it joined goes on for
// the others.
TEST(HostDial, CallerContextEndsOnlyItsOwnWait) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](auto&) {});
  auto client = makeHostWith(io, [](auto&) {});
  server->setStreamHandler(kEcho, echoStream);
  HeldRelay relay(io, server->listenAddrs().front());
  auto relayAddr = relay.addr();
  ASSERT_TRUE(client->peerStore().addAddrs(server->id(), std::span(&relayAddr, 1), peerstore::kTempAddrTTL));

  std::optional<Result<std::shared_ptr<Stream>>> patient, cancelled, expired;
  runTest(io, [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto open = [&](Context ctx, std::optional<Result<std::shared_ptr<Stream>>>& out) {
      boost::asio::co_spawn(ex, [&, ctx]() -> Task<void> {
        out = co_await client->newStream(ctx, server->id(), host::only(kEcho));
      }, boost::asio::detached);
    };
    auto cancelCtx = Context::background().withCancel();
    open(Context::background().withTimeout(20s), patient);
    open(cancelCtx, cancelled);
    open(Context::background().withTimeout(30ms), expired);
    EXPECT_TRUE(co_await eventually([&] { return relay.accepted() >= 1; }));
    cancelCtx.cancel();
    EXPECT_TRUE(co_await eventually([&] { return cancelled && expired; }));
    EXPECT_FALSE(patient.has_value());
    if (cancelled) { EXPECT_EQ((*cancelled) ? "" : cancelled->error().id, "context.canceled"); }
    if (expired) { EXPECT_EQ((*expired) ? "" : expired->error().id, "context.deadline"); }

    relay.open();
    EXPECT_TRUE(co_await eventually([&] { return patient.has_value(); }));
    EXPECT_TRUE(*patient) << patient->error().message;
    if (*patient) {
      auto got = co_await roundTrip(***patient, "still here");
      EXPECT_TRUE(got && *got == "still here");
    }
    EXPECT_EQ(relay.accepted(), 1u);
    EXPECT_EQ(client->connections().size(), 1u);
    client->close();
    server->close();
  });
}

TEST(HostDial, RefusesToDialItself) {
  boost::asio::io_context io;
  auto h = makeHostWith(io, [](auto&) {});
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    auto connected = co_await h->connect(ctx, infoOf(*h));
    EXPECT_FALSE(connected);
    auto stream = co_await h->newStream(ctx, h->id(), host::only(kEcho));
    EXPECT_FALSE(stream);
    auto rtt = co_await h->ping(ctx, h->id());
    EXPECT_FALSE(rtt);
    EXPECT_TRUE(h->connections().empty());
    h->close();
  });
}

// An address that accepts and never answers does not hold up the dial: the
// next address gets its turn while the first is still in flight.
TEST(HostDial, SilentAddressDoesNotHoldUpTheNext) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](auto&) {});
  auto client = makeHostWith(io, [](host::HostOptions& o) { o.dialTimeout = 10min; });
  HeldRelay silent(io, server->listenAddrs().front());  // never opened
  const PeerInfo info{server->id(), {silent.addr(), server->listenAddrs().front()}};
  runTest(io, [&]() -> Task<void> {
    auto st = co_await client->connect(Context::background().withTimeout(10min), info);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    EXPECT_EQ(silent.accepted(), 1u) << "the silent address was tried first";
    auto conns = client->connections();
    EXPECT_EQ(conns.size(), 1u);
    if (!conns.empty()) { EXPECT_EQ(conns[0].remoteAddr, server->listenAddrs().front()); }
    client->close();
    server->close();
  });
}

// A peer that refuses our preferred security protocol is dialled again with
// the next one, and remembered: the next dial starts with what it speaks.
TEST(HostDial, SecurityFallbackIsRemembered) {
  const std::string tls = "/tls/1.0.0", noise = "/noise";
  struct Case {
    const char* name;
    std::vector<std::string> ours, theirs;
    std::string chosen;                     // empty: the dial fails
    size_t firstDialConns, secondDialConns;  // TCP connections each dial makes
  };
  std::vector<Case> cases = {
      {"TLS refused, then Noise", {tls, noise}, {noise}, noise, 2, 1},
      {"first choice taken", {noise, tls}, {tls, noise}, noise, 1, 1},
      // Known to refuse our only protocol: not dialled again.
      {"nothing in common", {tls}, {noise}, "", 1, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto server = makeHostWith(io, [&](host::HostOptions& o) { o.security = c.theirs; });
    auto client = makeHostWith(io, [&](host::HostOptions& o) { o.security = c.ours; });
    HeldRelay relay(io, server->listenAddrs().front());
    relay.open();
    const PeerInfo info{server->id(), {relay.addr()}};
    runTest(io, [&]() -> Task<void> {
      auto ctx = Context::background().withTimeout(20s);
      std::vector<size_t> dials;
      for (int round = 0; round < 2; ++round) {
        size_t before = relay.accepted();
        auto st = co_await client->connect(ctx, info);
        dials.push_back(relay.accepted() - before);
        if (c.chosen.empty()) {
          EXPECT_FALSE(st);
          if (!st) { EXPECT_TRUE(contains(st.error().message, relay.addr().toString())) << st.error().message; }
          continue;
        }
        EXPECT_TRUE(st) << (st ? "" : st.error().message);
        auto conns = client->connections();
        EXPECT_EQ(conns.size(), 1u);
        if (!conns.empty()) { EXPECT_EQ(conns[0].security, c.chosen); }
        client->closePeer(server->id());
        EXPECT_TRUE(co_await eventually([&] { return client->connections().empty(); }));
      }
      EXPECT_EQ(dials, (std::vector<size_t>{c.firstDialConns, c.secondDialConns}));
      client->close();
      server->close();
    });
  }
}

// A dial lasts only while somebody waits for it: once its only caller has
// gone, by cancelling or by its deadline, the socket it opened closes then,
// not at the host's own (here very long) dial limit.
TEST(HostDialLifetime, LastCallerGoneClosesTheSocket) {
  struct Case {
    const char* name;
    bool cancel;  // otherwise the caller's deadline ends it
  };
  for (const Case& c : {Case{"caller cancels", true}, Case{"caller's deadline passes", false}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto server = makeHostWith(io, [](auto&) {});
    auto client = makeHostWith(io, [](host::HostOptions& o) { o.dialTimeout = 10min; });
    HeldRelay silent(io, server->listenAddrs().front());  // never opened
    const PeerInfo info{server->id(), {silent.addr()}};
    runTest(io, [&]() -> Task<void> {
      auto ctx = c.cancel ? Context::background().withCancel() : Context::background().withTimeout(300ms);
      std::optional<Status> outcome;
      // The executor first: GCC 12 destroys a lambda twice when it is made
      // in the same expression as a co_await.
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, [&, ctx]() -> Task<void> {
        outcome = co_await client->connect(ctx, info);
      }, boost::asio::detached);
      EXPECT_TRUE(co_await eventually([&] { return silent.held() == 1; }));
      if (c.cancel) ctx.cancel();
      EXPECT_TRUE(co_await eventually([&] { return outcome.has_value(); }, 5s));
      EXPECT_TRUE(co_await eventually([&] { return silent.closedWhileHeld() == 1; }, 5s))
          << "the socket outlived its only caller";
      EXPECT_EQ(silent.accepted(), 1u);
      if (outcome) { EXPECT_FALSE(*outcome); }

      // A dial nobody waits for is not joined: the next caller starts anew.
      auto next = Context::background().withTimeout(300ms);
      (void)co_await client->connect(next, info);
      EXPECT_EQ(silent.accepted(), 2u);
      client->close();
      server->close();
    });
  }
}

// Two callers share one dial; it ends when the one that waits longest has
// gone. A later caller extends it by its own deadline only, and one with a
// shorter deadline does not cut it short for the first.
TEST(HostDialLifetime, JoinedDialLastsUntilItsLastCallerGoes) {
  struct Case {
    const char* name;
    Clock::duration first, second;  // each caller's deadline, from its start
  };
  const std::vector<Case> cases = {
      {"later caller waits longer", 400ms, 2500ms},
      {"later caller gives up sooner", 2500ms, 200ms},
  };
  constexpr auto kJoinAfter = 100ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto server = makeHostWith(io, [](auto&) {});
    auto client = makeHostWith(io, [](host::HostOptions& o) { o.dialTimeout = 10min; });
    HeldRelay silent(io, server->listenAddrs().front());
    const PeerInfo info{server->id(), {silent.addr()}};
    runTest(io, [&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      int gone = 0;
      auto call = [&](Clock::duration limit) {
        boost::asio::co_spawn(ex, [&, limit]() -> Task<void> {
          (void)co_await client->connect(Context::background().withTimeout(limit), info);
          ++gone;
        }, boost::asio::detached);
      };
      auto start = Clock::now();
      call(c.first);
      EXPECT_TRUE(co_await eventually([&] { return silent.held() == 1; }));
      co_await sleepFor(kJoinAfter - (Clock::now() - start));
      call(c.second);
      auto lastGoes = std::max(start + c.first, start + kJoinAfter + c.second);
      auto firstGoes = std::min(start + c.first, start + kJoinAfter + c.second);

      // Once the earlier caller has gone the socket is still open...
      co_await sleepFor(firstGoes + 200ms - Clock::now());
      EXPECT_EQ(gone, 1);
      EXPECT_EQ(silent.held(), 1u) << "the dial ended with its first caller to go";
      // ...and it closes once the last one has gone, long before the host's
      // own limit.
      EXPECT_TRUE(co_await eventually([&] { return silent.closedWhileHeld() == 1; }, 10s));
      auto closedAt = Clock::now();
      EXPECT_GE(closedAt, lastGoes);
      EXPECT_LT(closedAt, lastGoes + 3s);
      EXPECT_EQ(gone, 2);
      EXPECT_EQ(silent.accepted(), 1u) << "the later caller joined the dial";
      client->close();
      server->close();
    });
  }
}
