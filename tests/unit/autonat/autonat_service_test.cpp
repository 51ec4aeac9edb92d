// The AutoNAT services on real hosts: the dial-back service's rules over
// loopback TCP (it judges by IP), and the client's verdict and events over
// the in-memory transport, against servers that answer as told.
#include <boost/asio/ip/tcp.hpp>

#include "../host/host_fixture.h"
#include "p2p/base/protobuf.h"
#include "p2p/core/events.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/host/eventbus/event_bus.h"
#include "p2p/protocols/autonat/autonat_client.h"
#include "p2p/protocols/autonat/autonat_stream.h"

using namespace p2p;
using namespace p2p::testing;
using namespace p2p::autonat;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

// The client of every host here waits long before its first round, so it
// never talks in the middle of a test of the service.
host::HostOptions quietOptions(const std::string& listen) {
  host::HostOptions o;
  o.identity = *crypto::PrivateKey::generateEd25519();
  o.listenAddrs = {ma(listen)};
  o.security = {"/noise"};
  o.reachability.schedule.firstCheck = 1h;
  return o;
}

struct Settled {
  PeerId requester;
  Result<DialResponse> outcome;
};

// A host running the dial-back service on 127.0.0.1, which lets requesters
// on loopback in, and records what it settled.
struct ServiceHost {
  std::shared_ptr<host::Host> host;
  std::vector<Settled> settled;

  ServiceHost(asio::io_context& io, ServiceLimits limits) {
    auto o = quietOptions("/ip4/127.0.0.1/tcp/0");
    limits.allowNonPublic = true;
    o.natService = ServerOptions{limits, [this](const PeerId& p, const Result<DialResponse>& r) {
                                   settled.push_back({p, r});
                                 }};
    host = *host::Host::create(io.get_executor(), std::move(o));
  }
};

std::shared_ptr<host::Host> requesterHost(asio::io_context& io, const std::string& listen = "/ip4/127.0.0.1/tcp/0") {
  auto h = host::Host::create(io.get_executor(), quietOptions(listen));
  EXPECT_TRUE(h) << (h ? "" : h.error().message);
  return *h;
}

Message dialRequest(const host::Host& from, std::vector<Multiaddr> addrs) {
  Message m;
  m.type = MessageType::Dial;
  m.dial = Dial{from.id().bytes(), std::move(addrs)};
  return m;
}

// Sends `wire` as the request on a fresh AutoNAT stream and reads the one
// answer (an error when the service reset the stream instead).
Task<Result<DialResponse>> askRaw(host::Host& from, const host::Host& service, Bytes wire) {
  if (auto st = co_await from.connect(Context::background().withTimeout(20s), infoOf(service)); !st) co_return st.error();
  auto s = co_await from.newStream(Context::background().withTimeout(20s), service.id(), host::only(kProtocolId));
  if (!s) co_return s.error();
  (*s)->setDeadline(Clock::now() + 30s);
  if (auto st = co_await writeAll(**s, wire); !st) co_return st.error();
  auto m = co_await readMessage(**s);
  (void)co_await (*s)->close();
  if (!m) co_return m.error();
  if (!m->response) co_return fail("not a response");
  co_return *m->response;
}

Task<Result<DialResponse>> ask(host::Host& from, const host::Host& service, std::vector<Multiaddr> addrs) {
  co_return co_await askRaw(from, service, *encodeFrame(dialRequest(from, std::move(addrs))));
}

// A TCP port on `ip` where nothing listens (bound, then let go).
uint16_t unusedPort(asio::io_context& io, const std::string& ip) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(ip), 0));
  return a.local_endpoint().port();
}

// Counts the connections a third host would receive.
struct Bystander {
  tcp::acceptor acceptor;
  int accepted = 0;
  Bystander(asio::io_context& io, const std::string& ip) : acceptor(io, tcp::endpoint(asio::ip::make_address(ip), 0)) {
    acceptNext();
  }
  void acceptNext() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket) {
      if (ec) return;
      ++accepted;
      acceptNext();
    });
  }
  Multiaddr addr() const { return ma("/ip4/" + acceptor.local_endpoint().address().to_string() + "/tcp/" + std::to_string(acceptor.local_endpoint().port())); }
};

size_t inboundFrom(eventbus::Subscription<event::ConnectionOpened>& opened, const PeerId& peer) {
  size_t n = 0;
  while (auto e = opened.tryNext())
    if (e->info.remotePeer == peer && e->info.direction == Direction::Inbound) ++n;
  return n;
}

}  // namespace

// The dial-back never rides the connection the request came on: with that
// connection open, an address where the requester does not listen is
// reported as failing, and a good one is reached over a new connection.
TEST(AutonatService, DialsBackOverAFreshConnection) {
  asio::io_context io;
  ServiceHost service(io, {});
  auto requester = requesterHost(io);
  const Multiaddr listening = requester->listenAddrs().front();
  const Multiaddr closed = ma("/ip4/127.0.0.1/tcp/" + std::to_string(unusedPort(io, "127.0.0.1")));
  auto opened = requester->eventBus().subscribe<event::ConnectionOpened>();
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await requester->connect(Context::background().withTimeout(10s), infoOf(*service.host)));

    auto refused = co_await ask(*requester, *service.host, std::vector<Multiaddr>(1, closed));
    EXPECT_TRUE(refused && refused->status == ResponseStatus::DialError)
        << (refused ? refused->statusText : refused.error().message);

    auto reached = co_await ask(*requester, *service.host, std::vector<Multiaddr>(1, listening));
    EXPECT_TRUE(reached && reached->status == ResponseStatus::Ok) << (reached ? reached->statusText : reached.error().message);
    if (reached) EXPECT_EQ(reached->addr, std::optional<Multiaddr>(listening));
    size_t inbound = 0;
    EXPECT_TRUE(co_await eventually([&] { return (inbound += inboundFrom(opened, service.host->id())) >= 1; }))
        << "the dial-back arrives as a connection of the service's own";
    // That connection was only a probe: it does not stay in the service's table.
    EXPECT_EQ(service.host->connectionsTo(requester->id()).size(), 1u);
  });
}

// A NAT in front of the requester lets in whatever comes from where its
// connection to us goes: the dial-back must come from another port than
// the one the service listens (and dials) on, over TCP and QUIC alike.
TEST(AutonatService, DialsBackFromAPortOfItsOwn) {
  for (const std::string listen : {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"}) {
    SCOPED_TRACE(listen);
    asio::io_context io;
    auto o = quietOptions(listen);
    ServiceLimits limits;
    limits.allowNonPublic = true;
    o.natService = ServerOptions{limits, {}};
    auto service = *host::Host::create(io.get_executor(), std::move(o));
    auto requester = requesterHost(io, listen);
    const auto servicePort = service->listenAddrs().front().components()[1].valueText();
    auto opened = requester->eventBus().subscribe<event::ConnectionOpened>();
    runTest(io, [&]() -> Task<void> {
      auto reached = co_await ask(*requester, *service, requester->listenAddrs());
      EXPECT_TRUE(reached && reached->status == ResponseStatus::Ok)
          << (reached ? reached->statusText : reached.error().message);
      std::vector<Multiaddr> from;
      EXPECT_TRUE(co_await eventually([&] {
        while (auto e = opened.tryNext())
          if (e->info.remotePeer == service->id() && e->info.direction == Direction::Inbound)
            from.push_back(e->info.remoteAddr);
        return !from.empty();
      }));
      for (auto& a : from) EXPECT_NE(a.components()[1].valueText(), servicePort) << a.toString();
    });
  }
}

// Only addresses on the requester's own IP are dialled: a request naming
// another host (here a listener on 127.0.0.2) never reaches it.
TEST(AutonatService, NeverDialsAnotherHost) {
  asio::io_context io;
  ServiceHost service(io, {});
  auto requester = requesterHost(io);
  Bystander third(io, "127.0.0.2");
  const Multiaddr own = requester->listenAddrs().front();
  struct Case {
    const char* what;
    std::vector<Multiaddr> addrs;
    ResponseStatus status;
  };
  const std::vector<Case> cases = {
      {"only another host", {third.addr()}, ResponseStatus::DialRefused},
      {"another host, then our own", {third.addr(), own}, ResponseStatus::Ok},
      {"another host's address carrying our peer ID",
       {third.addr().encapsulate(ma("/p2p/" + requester->id().toBase58()))},
       ResponseStatus::DialRefused},
  };
  runTest(io, [&]() -> Task<void> {
    for (const auto& c : cases) {
      auto r = co_await ask(*requester, *service.host, c.addrs);
      EXPECT_TRUE(r && r->status == c.status) << c.what << ": " << (r ? r->statusText : r.error().message);
    }
    co_await sleepFor(100ms);  // a stray dial would have landed by now
    EXPECT_EQ(third.accepted, 0) << "the third host was dialled";
  });
}

// Dial-backs are rate limited per requester and overall; a refusal says
// so instead of dialling.
TEST(AutonatService, RateLimitsPerPeerAndOverall) {
  asio::io_context io;
  ServiceLimits limits;
  limits.perPeerPerMinute = 2;
  limits.globalPerMinute = 3;
  ServiceHost service(io, limits);
  auto first = requesterHost(io), second = requesterHost(io);
  struct Step {
    std::shared_ptr<host::Host> from;
    ResponseStatus status;
    const char* why;
  };
  const std::vector<Step> steps = {
      {first, ResponseStatus::Ok, "first of the first peer"},
      {first, ResponseStatus::Ok, "second of the first peer"},
      {first, ResponseStatus::DialRefused, "past the first peer's limit"},
      {second, ResponseStatus::Ok, "another peer: the third overall"},
      {second, ResponseStatus::DialRefused, "past the overall limit"},
  };
  runTest(io, [&]() -> Task<void> {
    for (const auto& s : steps) {
      auto r = co_await ask(*s.from, *service.host, s.from->listenAddrs());
      EXPECT_TRUE(r && r->status == s.status) << s.why << ": " << (r ? r->statusText : r.error().message);
    }
  });
  EXPECT_EQ(service.settled.size(), steps.size());
}

// What is not a readable DIAL gets a clear error: a reset stream (the
// service records why) for what cannot be read, E_BAD_REQUEST for a
// message of the wrong kind or a peer ID that is not the requester's.
TEST(AutonatService, BadRequests) {
  asio::io_context io;
  ServiceHost service(io, {});
  auto requester = requesterHost(io);
  pb::Writer overLong;
  overLong.rawVarint(kMaxMessageSize + 1);
  overLong.raw(Bytes(64, 0));
  Message response;
  response.type = MessageType::DialResponse;
  response.response = DialResponse{ResponseStatus::Ok, "", std::nullopt};
  Message stranger = dialRequest(*requester, requester->listenAddrs());
  stranger.dial->peerId = randomPeerId().bytes();
  struct Case {
    const char* what;
    Bytes wire;
    std::optional<ResponseStatus> answer;  // none: the stream is reset
    std::string_view error;                // what the service records then
  };
  const std::vector<Case> cases = {
      {"over-long", overLong.take(), std::nullopt, kErrTooLarge},
      {"not protobuf", Bytes{3, 0xff, 0xff, 0xff}, std::nullopt, kErrMalformed},
      {"a DIAL_RESPONSE", *encodeFrame(response), ResponseStatus::BadRequest, ""},
      {"someone else's peer ID", *encodeFrame(stranger), ResponseStatus::BadRequest, ""},
  };
  runTest(io, [&]() -> Task<void> {
    for (const auto& c : cases) {
      service.settled.clear();
      auto r = co_await askRaw(*requester, *service.host, c.wire);
      if (c.answer) {
        EXPECT_TRUE(r && r->status == *c.answer) << c.what << ": " << (r ? r->statusText : r.error().message);
      } else {
        EXPECT_FALSE(r) << c.what << ": answered " << (r ? int(r->status) : 0);
      }
      EXPECT_TRUE(co_await eventually([&] { return !service.settled.empty(); })) << c.what;
      if (!service.settled.empty() && !c.answer) {
        auto& got = service.settled.front().outcome;
        EXPECT_TRUE(!got && got.error().id == c.error) << c.what;
      }
    }
  });
}

// The service is there only when asked for; the client always is.
TEST(AutonatService, AnnouncedOnlyWhenEnabled) {
  asio::io_context io;
  ServiceHost service(io, {});
  auto plain = requesterHost(io);
  auto has = [](const host::Host& h) {
    auto p = h.protocols();
    return std::find(p.begin(), p.end(), kProtocolId) != p.end();
  };
  EXPECT_TRUE(has(*service.host));
  EXPECT_FALSE(has(*plain));
  EXPECT_EQ(plain->reachability(), event::Reachability::Unknown);
}

namespace {

// A peer answering AutoNAT requests with whatever status it is told, and
// keeping the requests it got.
struct ScriptedServer {
  std::shared_ptr<host::Host> host;
  ResponseStatus status = ResponseStatus::Ok;
  std::vector<Dial> requests;

  ScriptedServer(asio::io_context& io, std::shared_ptr<memory::MemoryNetwork> net, const std::string& name) {
    host = makeMemoryHost(io, net, name);
    host->setStreamHandler(std::string(kProtocolId), [this](std::shared_ptr<Stream> s) -> Task<void> {
      auto m = co_await readMessage(*s);
      if (!m || !m->dial) co_return s->reset();
      requests.push_back(*m->dial);
      Message answer;
      answer.type = MessageType::DialResponse;
      answer.response = DialResponse{status, "", std::nullopt};
      (void)co_await writeMessage(*s, answer);
      (void)co_await s->close();
    });
  }
};

std::vector<std::unique_ptr<ScriptedServer>> scriptedServers(asio::io_context& io,
                                                             std::shared_ptr<memory::MemoryNetwork> net, int count) {
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  for (int i = 0; i < count; ++i) servers.push_back(std::make_unique<ScriptedServer>(io, net, "server" + std::to_string(i)));
  return servers;
}

// The host under test, /memory/client, its checks on the schedule `tune`
// sets.
template <class Tune>
std::shared_ptr<host::Host> clientHost(asio::io_context& io, std::shared_ptr<memory::MemoryNetwork> net, Tune tune) {
  return makeMemoryHostWith(io, net, "client", std::nullopt, [&](host::HostOptions& o) { tune(o.reachability.schedule); });
}

}  // namespace

// The client asks the connected AutoNAT servers, reaches a verdict once
// enough agree, publishes each change, and asks again when our addresses
// change.
TEST(AutonatClient, PublishesTheVerdictAndFollowsAddressChanges) {
  asio::io_context io;
  auto net = std::make_shared<memory::MemoryNetwork>();
  auto client = clientHost(io, net, [](auto& schedule) {
    schedule.firstCheck = 200ms;
    schedule.retry = 300ms;
    schedule.afterAddressChange = 50ms;
    schedule.afterServerAppeared = 50ms;
  });
  auto servers = scriptedServers(io, net, 3);
  auto silent = makeMemoryHost(io, net, "no-autonat");  // connected, but no server
  auto events = client->eventBus().subscribe<event::ReachabilityChanged>();

  runTest(io, [&]() -> Task<void> {
    for (auto& s : servers) EXPECT_TRUE(co_await client->connect(Context::background().withTimeout(10s), infoOf(*s->host)));
    EXPECT_TRUE(co_await client->connect(Context::background().withTimeout(10s), infoOf(*silent)));

    auto first = co_await events.next();
    EXPECT_TRUE(first && first->reachability == event::Reachability::Public);
    EXPECT_EQ(client->reachability(), event::Reachability::Public);
    for (auto& s : servers) {
      EXPECT_EQ(s->requests.size(), 1u);
      if (s->requests.empty()) continue;
      EXPECT_EQ(s->requests[0].peerId, client->id().bytes());
      EXPECT_EQ(s->requests[0].addrs, client->addrs());
    }

    // Our addresses change and the servers no longer reach us.
    for (auto& s : servers) s->status = ResponseStatus::DialError;
    event::LocalAddressesChanged changed;
    changed.current = client->addrs();
    client->eventBus().emit(changed);
    auto second = co_await events.next();
    EXPECT_TRUE(second && second->reachability == event::Reachability::Private);
    EXPECT_EQ(client->reachability(), event::Reachability::Private);
    for (auto& s : servers) EXPECT_EQ(s->requests.size(), 2u);
    EXPECT_EQ(events.queued(), 0u) << "one event per change";
  });
}

// Refusals and broken answers say nothing about us: no verdict comes of them.
TEST(AutonatClient, RefusalsLeaveTheVerdictUnknown) {
  asio::io_context io;
  auto net = std::make_shared<memory::MemoryNetwork>();
  auto client = clientHost(io, net, [](auto& schedule) {
    schedule.firstCheck = 100ms;
    schedule.retry = 100ms;
    schedule.serverCooldown = 0ms;
  });
  auto servers = scriptedServers(io, net, 3);
  for (size_t i = 0; i < servers.size(); ++i)
    servers[i]->status = i == 0 ? ResponseStatus::DialRefused : ResponseStatus::InternalError;
  runTest(io, [&]() -> Task<void> {
    for (auto& s : servers) EXPECT_TRUE(co_await client->connect(Context::background().withTimeout(10s), infoOf(*s->host)));
    EXPECT_TRUE(co_await eventually([&] {
      for (auto& s : servers)
        if (s->requests.size() < 2) return false;
      return true;
    })) << "asked in more than one round";
    EXPECT_EQ(client->reachability(), event::Reachability::Unknown);
  });
}
