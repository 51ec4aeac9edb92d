// Creating a host: which options are refused, and which listen addresses.
#include "host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {
// For literals known to parse: the result is dereferenced without a check.
Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }
}  // namespace

// Creation succeeds when the list is empty or at least one address opens. It fails only when
// addresses were given and none opens, and the error then covers each of them.
TEST(HostCreate, ListenAddresses) {
  // 203.0.113.0/24 is on no interface here: binding to it fails.
  const auto notOurs = ma("/ip4/203.0.113.9/tcp/0"), udp = ma("/ip4/127.0.0.1/udp/0/quic");  // draft QUIC: no transport here
  struct Case {
    const char* name;
    std::vector<Multiaddr> listen;
    size_t listening;                 // listeners open when created
    std::vector<std::string> errors;  // parts of the error when none opens
  };
  std::vector<Case> cases = {
      {"none: dial only", {}, 0, {}},
      {"one good among bad ones", {notOurs, ma("/ip4/127.0.0.1/tcp/0"), udp}, 1, {}},
      {"none opens", {notOurs, udp}, 0, {"203.0.113.9", "not a TCP address"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    host::HostOptions o;
    o.identity = *crypto::PrivateKey::generateEd25519();
    o.listenAddrs = c.listen;
    auto h = host::Host::create(io.get_executor(), std::move(o));
    // A non-empty errors list marks a case that must be refused, so its listening count is not
    // compared.
    if (!c.errors.empty()) {
      EXPECT_FALSE(h);
      if (!h) {
        // One message must hold both reasons: the address that could not be bound and the one that
        // is not TCP.
        for (auto& e : c.errors) EXPECT_NE(h.error().message.find(e), std::string::npos) << h.error().message;
      }
      continue;
    }
    // Stops the test here, since the lines below dereference h.
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ((*h)->listenAddrs().size(), c.listening);
    // An address that failed to open must not be announced either: three given in the second case,
    // one reported.
    EXPECT_EQ((*h)->addrs().size(), c.listening);
    (*h)->close();
  }
}

// A host without listeners still dials out and is served.
TEST(HostCreate, DialOnlyHostConnects) {
  // Declared before the hosts so that it is destroyed after them.
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](auto&) {});
  auto client = makeHostWith(io, [](host::HostOptions& o) { o.listenAddrs.clear(); });
  server->setStreamHandler("/echo/1.0.0", echoStream);
  // Checks in here are EXPECT with a guard, because ASSERT uses a plain return, which a coroutine
  // does not allow.
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    EXPECT_TRUE(co_await client->connect(ctx, infoOf(*server)));
    auto s = co_await client->newStream(ctx, server->id(), host::only("/echo/1.0.0"));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (s) {
      auto got = co_await roundTrip(**s, "no listener needed");
      EXPECT_TRUE(got && *got == "no listener needed");
    }
    client->close();
    server->close();
  });
}

// Each tweak spoils options that would otherwise do: the listen address is the one that opens in
// ListenAddresses, so a refusal points to the tweak.
TEST(HostCreate, InconsistentOptionsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(host::HostOptions&)> tweak;
  };
  std::vector<Case> cases = {
      {"low water above high water", [](host::HostOptions& o) {
         o.connManager.lowWater = 5;
         o.connManager.highWater = 4;
       }},
      {"negative grace period", [](host::HostOptions& o) { o.connManager.gracePeriod = -1s; }},
      {"no connections allowed", [](host::HostOptions& o) {
         connmgr::ResourceLimits l;
         l.maxConnections = 0;
         o.limits = l;
       }},
      {"more inbound than total", [](host::HostOptions& o) {
         connmgr::ResourceLimits l;
         l.maxConnections = 4;
         l.maxInboundConnections = 8;
         o.limits = l;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    host::HostOptions o;
    o.identity = *crypto::PrivateKey::generateEd25519();
    o.listenAddrs = {ma("/ip4/127.0.0.1/tcp/0")};
    // Applied last, so nothing set above overwrites it, and before the options are moved away.
    c.tweak(o);
    auto h = host::Host::create(io.get_executor(), std::move(o));
    EXPECT_FALSE(h);
  }
}
