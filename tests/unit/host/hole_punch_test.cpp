// Hole punching between two hosts on this machine: a limited in-memory
// connection stands for the relay, real TCP listeners on loopback for the
// addresses the punch aims at (which is why non-public addresses are
// allowed here).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include "host_fixture.h"
#include "netns.h"
#include "process.h"
#include "p2p/net/swarm/swarm.h"
#include "p2p/net/transports/quic.h"
#include "p2p/base/length_prefixed.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/protocols/holepunch/holepunch_message.h"
#include "p2p/protocols/holepunch/service/holepunch_service.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }
PeerInfo at(const PeerId& id, const std::string& addr) { return PeerInfo{id, {ma(addr)}}; }

Context marked() { return Context::background().withTimeout(20s).withLimitedConnection("test"); }
Context plain() { return Context::background().withTimeout(20s); }

ConnectionLimits relayLimits() {
  ConnectionLimits l;
  l.duration = 2min;
  l.bytes = 131072;
  l.relay = randomPeerId();
  return l;
}

holepunch::ServiceOptions loopbackPunch(bool dialFirst) {
  holepunch::ServiceOptions o;
  o.addresses.allowNonPublic = true;
  o.dialFirst = dialFirst;
  o.relayGrace = 200ms;
  o.idleCheck = 50ms;
  return o;
}

struct Peer {
  std::shared_ptr<host::Host> host;
  std::shared_ptr<holepunch::HolePunchService> punch;  // none: no hole punching
};

size_t limitedCount(host::Host& h) {
  size_t n = 0;
  for (auto& c : h.connections()) n += c.limited();
  return n;
}

class HolePunch : public ::testing::Test {
 protected:
  Peer make(const std::string& name, std::optional<holepunch::ServiceOptions> punch,
            const std::string& direct = "/ip4/127.0.0.1/tcp/0") {  // "": none
    auto h = makeMemoryHostWith(io, net, name, limits, [&](host::HostOptions& o) {
      if (!direct.empty()) o.listenAddrs.push_back(ma(direct));
      if (!security.empty()) o.security = security;
      o.holePunching = false;
    });
    Peer p{h, nullptr};
    if (h && punch) {
      p.punch = holepunch::startService(h, *punch);
      h->addService(p.punch);
    }
    return p;
  }
  void TearDown() override {
    for (auto& h : hosts)
      if (h) h->close();
  }

  boost::asio::io_context io;
  std::shared_ptr<memory::MemoryNetwork> net = std::make_shared<memory::MemoryNetwork>();
  ConnectionLimits limits = relayLimits();
  std::vector<std::string> security;  // empty: the fixture's
  std::vector<std::shared_ptr<host::Host>> hosts;
};

}  // namespace

// `a` reaches `b` through the "relay"; `b`, which accepted, punches: the
// CONNECT/SYNC exchange runs, both dial, and a direct TCP connection
// appears. New streams take it; the relayed connection stays while a
// stream still runs on it and closes once it is idle.
TEST_F(HolePunch, PunchReplacesTheRelayedConnection) {
  auto a = make("a", loopbackPunch(false)), b = make("b", loopbackPunch(false));
  ASSERT_TRUE(a.host && b.host);
  hosts = {a.host, b.host};
  b.host->setStreamHandler("/test/echo", echoStream);
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await a.host->connect(marked(), at(b.host->id(), "/memory/b")));
    auto held = co_await a.host->newStream(marked(), b.host->id(), host::only("/test/echo"));
    EXPECT_TRUE(held);
    if (!held) co_return;
    auto heldConn = (*held)->connection();
    EXPECT_TRUE(heldConn && heldConn->info().limited()) << "the stream opened at once rides the relay";

    EXPECT_TRUE(co_await eventually([&] {
      return a.host->connectedness(b.host->id()) == host::Connectedness::Connected &&
             b.host->connectedness(a.host->id()) == host::Connectedness::Connected && b.punch->stats().punched == 1;
    }));
    auto bs = b.punch->stats();
    EXPECT_EQ(bs.upgradesStarted, 1u);
    EXPECT_EQ(bs.exchanges, 1u);
    EXPECT_EQ(bs.punched, 1u);
    EXPECT_EQ(bs.directDials, 0u);
    EXPECT_EQ(a.punch->stats().answered, 1u);
    EXPECT_EQ(a.punch->stats().upgradesStarted, 0u) << "the dialling side never initiates";

    auto s = co_await a.host->newStream(plain(), b.host->id(), host::only("/test/echo"));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (s) {
      auto conn = (*s)->connection();
      EXPECT_TRUE(conn && !conn->info().limited() && conn->info().transport == "tcp");
      auto answer = co_await roundTrip(**s, "direct");
      EXPECT_TRUE(answer && *answer == "direct");
    }

    // Well past the grace period: the stream on the relay keeps it open.
    co_await sleepFor(600ms);
    EXPECT_EQ(limitedCount(*a.host), 1u);
    auto answer = co_await roundTrip(**held, "still relayed");
    EXPECT_TRUE(answer && *answer == "still relayed");
    EXPECT_TRUE(co_await eventually([&] { return limitedCount(*a.host) == 0 && limitedCount(*b.host) == 0; }));
    EXPECT_GE(a.punch->stats().relayedClosed + b.punch->stats().relayedClosed, 1u);
    EXPECT_EQ(a.host->connectedness(b.host->id()), host::Connectedness::Connected);
  });
}

// When the dialling peer advertises addresses we can reach, a plain dial
// upgrades the connection and no punch is arranged. A stream without the
// marker, asked for as soon as the relayed connection is up, gets a direct
// connection whichever way it comes.
TEST_F(HolePunch, PlainDialFirstAndUnmarkedStreamsGoDirect) {
  auto a = make("a", loopbackPunch(true)), b = make("b", loopbackPunch(true));
  ASSERT_TRUE(a.host && b.host);
  hosts = {a.host, b.host};
  b.host->setStreamHandler("/test/echo", echoStream);
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await a.host->connect(marked(), at(b.host->id(), "/memory/b")));
    auto s = co_await a.host->newStream(plain(), b.host->id(), host::only("/test/echo"));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (s) {
      auto conn = (*s)->connection();
      EXPECT_TRUE(conn && !conn->info().limited());
      auto answer = co_await roundTrip(**s, "unmarked");
      EXPECT_TRUE(answer && *answer == "unmarked");
    }
    EXPECT_TRUE(co_await eventually([&] { return b.punch->stats().upgradesStarted == 1 && !b.punch->stats().failed &&
                                                  (b.punch->stats().directDials + b.punch->stats().punched) == 1; }));
    EXPECT_EQ(b.punch->stats().exchanges, 0u);
    EXPECT_EQ(a.punch->stats().answered, 0u);
  });
}

// What the responder refuses: a request over a direct connection, and
// requests over the relay that are malformed or announce an oversized
// message. The requesting host here runs no hole punching of its own, so
// the responder's side (which accepted the relayed connection) sees a peer
// without DCUtR and does not initiate.
TEST_F(HolePunch, ResponderRefusesBadRequests) {
  auto a = make("a", loopbackPunch(false)), b = make("b", std::nullopt);
  ASSERT_TRUE(a.host && b.host);
  hosts = {a.host, b.host};
  struct Case {
    const char* name;
    bool relayed;
    Bytes sent;
  };
  auto connect = *holepunch::encodeFrame(holepunch::Message{holepunch::MessageType::Connect, {ma("/ip4/127.0.0.1/tcp/1")}});
  const std::vector<Case> cases = {
      {"oversized length", true, Bytes{0xff, 0xff, 0x03}},
      {"not protobuf", true, Bytes{0x03, 0xff, 0xff, 0xff}},
      {"SYNC first", true, *holepunch::encodeFrame(holepunch::Message{holepunch::MessageType::Sync, {}})},
      // Last: a direct connection lets the relayed one be closed.
      {"over a direct connection", false, connect},
  };
  const PeerInfo aDirect{a.host->id(), a.host->listenAddrs()};
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await b.host->connect(marked(), at(a.host->id(), "/memory/a")));
    size_t refused = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (!c.relayed) {
        EXPECT_TRUE(co_await b.host->connect(plain(), aDirect));
      }
      std::shared_ptr<Connection> conn;
      for (auto& x : b.host->connectionsTo(a.host->id()))
        if (x->info().limited() == c.relayed) conn = x;
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      auto opened = co_await conn->openStream(plain());
      EXPECT_TRUE(opened);
      if (!opened) co_return;
      auto s = co_await host::selectProtocol(*opened, host::only(holepunch::kProtocolId));
      EXPECT_TRUE(s);
      if (!s) co_return;
      (void)co_await writeAll(**s, c.sent);
      auto answer = co_await readToEnd(**s);
      EXPECT_FALSE(answer) << "the stream is reset, nothing is answered";
      EXPECT_TRUE(co_await eventually([&] { return a.punch->stats().refused == refused + 1; }));
      refused = a.punch->stats().refused;
    }
    EXPECT_EQ(a.punch->stats().answered, 0u);
    EXPECT_EQ(a.punch->stats().upgradesStarted, 1u);
    EXPECT_EQ(a.punch->stats().exchanges, 0u) << "a peer without DCUtR is not asked";
  });
}

// A peer that keeps asking us to punch (each request a round of dials at
// whatever addresses it names) is answered a few times per window, then
// refused. Each request here ends before the next starts, so it is the
// count per window that refuses, not the one exchange at a time.
TEST_F(HolePunch, ResponderAnswersOnePeerAFewTimesPerWindow) {
  auto punch = loopbackPunch(false);
  punch.limits.perPeer = 2;
  auto a = make("a", punch), b = make("b", std::nullopt);
  ASSERT_TRUE(a.host && b.host);
  hosts = {a.host, b.host};
  const auto connect =
      *holepunch::encodeFrame(holepunch::Message{holepunch::MessageType::Connect, {ma("/ip4/127.0.0.1/tcp/1")}});
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await b.host->connect(marked(), at(a.host->id(), "/memory/a")));
    for (size_t i = 1; i <= 3; ++i) {
      SCOPED_TRACE(i);
      std::shared_ptr<Connection> conn;
      for (auto& x : b.host->connectionsTo(a.host->id()))
        if (x->info().limited()) conn = x;
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      auto opened = co_await conn->openStream(plain());
      EXPECT_TRUE(opened);
      if (!opened) co_return;
      auto s = co_await host::selectProtocol(*opened, host::only(holepunch::kProtocolId));
      EXPECT_TRUE(s);
      if (!s) co_return;
      (void)co_await writeAll(**s, connect);
      auto reply = co_await readLengthPrefixed(**s, holepunch::kMessageRules);
      EXPECT_EQ(bool(reply), i <= 2) << "answered within the window's count only";
      // No SYNC follows: the exchange ends, the peer may ask again.
      (*s)->reset();
      EXPECT_TRUE(co_await eventually([&] { return a.punch->stats().refused == i; }));
    }
    EXPECT_EQ(a.punch->stats().answered, 0u);
  });
}

// Over QUIC the responder dials and the initiator only lets it in: the
// direct connection is the responder's, the initiator its server.
TEST_F(HolePunch, QuicPunchMakesTheInitiatorTheServer) {
  const std::string quic = "/ip4/127.0.0.1/udp/0/quic-v1";
  auto a = make("a", loopbackPunch(false), quic), b = make("b", loopbackPunch(false), quic);
  ASSERT_TRUE(a.host && b.host);
  hosts = {a.host, b.host};
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await a.host->connect(marked(), at(b.host->id(), "/memory/b")));
    EXPECT_TRUE(co_await eventually([&] { return b.punch->stats().punched == 1; }));
    std::vector<ConnectionInfo> direct;
    for (auto& c : b.host->connections())
      if (!c.limited()) direct.push_back(c);
    EXPECT_EQ(direct.size(), 1u);
    if (direct.empty()) co_return;
    EXPECT_EQ(direct[0].transport, "quic-v1");
    EXPECT_EQ(direct[0].direction, Direction::Inbound);
    EXPECT_TRUE(co_await eventually([&] { return limitedCount(*a.host) == 0; }));
  });
}

// The punching datagrams leave from the QUIC listening socket, whose port
// the peer was told, not from some other socket.
TEST_F(HolePunch, PunchPacketsLeaveFromTheListeningPort) {
  auto a = make("a", std::nullopt, "/ip4/127.0.0.1/udp/0/quic-v1");
  ASSERT_TRUE(a.host);
  hosts = {a.host};
  Multiaddr listen;
  for (auto& l : a.host->listenAddrs())
    if (l.has(proto::QUIC_V1)) listen = l;
  ASSERT_FALSE(listen.empty());
  auto* t = a.host->network().transportForDial(listen);
  auto* packets = dynamic_cast<transports::HolePunchPackets*>(t);
  ASSERT_TRUE(packets);

  boost::asio::ip::udp::socket sink(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto to = ma("/ip4/127.0.0.1/udp/" + std::to_string(sink.local_endpoint().port()) + "/quic-v1");
  const Bytes payload(holepunch::kPunchPacketSize, 0x5a);
  ASSERT_TRUE(packets->sendPunchPacket(to, payload));
  EXPECT_FALSE(packets->sendPunchPacket(ma("/ip6/::1/udp/9/quic-v1"), payload)) << "no IPv6 listener";

  Bytes got(2048);
  boost::asio::ip::udp::endpoint from;
  size_t n = sink.receive_from(boost::asio::buffer(got), from);
  EXPECT_EQ(n, payload.size());
  EXPECT_EQ(std::to_string(from.port()), listen.first(proto::UDP)->valueText());
}

// A peer that keeps coming back through the relay gets a few upgrades
// per window, not one per relayed connection: each would make us dial
// whatever addresses it sends.
TEST_F(HolePunch, RepeatedRelayedConnectionsAreUpgradedAFewTimesOnly) {
  auto punch = loopbackPunch(false);
  punch.upgradeLimits.perPeer = 2;
  // `a` speaks no DCUtR, so each upgrade ends as soon as identify says so;
  // `b` listens on nothing else, so `a` can only come through the relay.
  auto a = make("a", std::nullopt), b = make("b", punch, "");
  ASSERT_TRUE(a.host && b.host);
  hosts = {a.host, b.host};
  runTest(io, [&]() -> Task<void> {
    for (size_t i = 1; i <= 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(co_await a.host->connect(marked(), at(b.host->id(), "/memory/b")));
      EXPECT_TRUE(co_await eventually([&] {
        auto st = b.punch->stats();
        return st.upgradesStarted + st.upgradesLimited == i && st.failed == st.upgradesStarted;
      }));
      a.host->closePeer(b.host->id());
      EXPECT_TRUE(co_await eventually([&] { return b.host->connections().empty(); }));
    }
    EXPECT_EQ(b.punch->stats().upgradesStarted, 2u);
    EXPECT_EQ(b.punch->stats().upgradesLimited, 1u);
  });
}

namespace {

std::vector<ConnectionInfo> directOf(host::Host& h) {
  std::vector<ConnectionInfo> out;
  for (auto& c : h.connections())
    if (!c.limited()) out.push_back(c);
  return out;
}

uint16_t tcpPortOf(const Multiaddr& a) { return uint16_t(std::stoi(a.first(proto::TCP)->valueText())); }

// In a network of the test's own, with a stateful firewall in front of
// both listen ports that does what a NAT does to TCP: a SYN opening a
// connection to them is dropped, one answering a SYN sent from them goes
// through, and so is what it cannot match to a connection it tracks (a
// NAT could not translate that either). When both hosts dial each other
// from those ports, the first SYN is dropped and the second meets the
// first one's socket: one connection that both dialled.
Status installFirewall(std::initializer_list<uint16_t> ports) {
  std::string list;
  for (auto p : ports) list += (list.empty() ? "" : ", ") + std::to_string(p);
  qiv::e2e::SpawnOptions o;
  o.program = ::access("/usr/sbin/nft", X_OK) == 0 ? "/usr/sbin/nft" : "/sbin/nft";
  o.args = {"add table inet punchlab; "
            "add chain inet punchlab in { type filter hook input priority 0; policy accept; }; "
            "add rule inet punchlab in iif lo tcp flags & (syn | ack) == syn ct state new tcp dport { " +
            list + " } drop; "
            "add rule inet punchlab in iif lo ct state invalid drop"};
  auto p = qiv::e2e::Process::spawn(o);
  if (!p) return p.error();
  auto st = (*p)->waitExit();
  if (st != std::optional(qiv::e2e::ExitStatus::exitedWith(0))) return fail("nft: " + (*p)->err().text());
  return {};
}

struct FirewallCase {
  std::string name;
  bool firewalled;
  std::string security;
  bool dialFirst = false;  // a plain dial, which the firewall drops, comes first
};

void PrintTo(const FirewallCase& c, std::ostream* os) { *os << c.name; }

// The test's thread comes back to its own network afterwards: the private
// one, firewall and all, goes once the hosts' sockets are closed.
class HolePunchThroughFirewalls : public HolePunch, public ::testing::WithParamInterface<FirewallCase> {
 protected:
  void SetUp() override {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) GTEST_SKIP() << "cannot hold on to this thread's network";
    if (auto st = qiv::e2e::enterPrivateNetwork(); !st) GTEST_SKIP() << "no private network: " << st.error().message;
  }
  void TearDown() override {
    HolePunch::TearDown();
    if (home_ < 0) return;
    EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << "back to the test's own network";
    ::close(home_);
  }

 private:
  int home_ = -1;
};

}  // namespace

// A TCP punch ends with one authenticated connection that carries streams
// both ways, whether the SYNs crossed (both sides dialled, so the roles
// fixed for a punch decide who leads) or, without the firewall, the
// responder's SYN reached the initiator's listener and the initiator's own
// dial, which expected to serve, is given up. A plain dial that the
// firewall dropped before the punch must not spoil the punch's handshake.
TEST_P(HolePunchThroughFirewalls, TcpPunchGivesOneConnection) {
  const auto& c = GetParam();
  security = {c.security};
  auto options = loopbackPunch(c.dialFirst);
  options.dialTimeout = 3s;
  auto a = make("a", options, "/ip4/127.0.0.1/tcp/4001");
  auto b = make("b", options, "/ip4/127.0.0.1/tcp/4002");
  ASSERT_TRUE(a.host && b.host);
  hosts = {a.host, b.host};
  if (c.firewalled) ASSERT_TRUE(installFirewall({4001, 4002}));
  a.host->setStreamHandler("/test/echo", echoStream);
  b.host->setStreamHandler("/test/echo", echoStream);
  runTest(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await a.host->connect(marked(), at(b.host->id(), "/memory/b")));
    EXPECT_TRUE(co_await eventually([&] { return b.punch->stats().punched == 1; }));
    // The relayed connection retires; a dial that found no partner ends.
    EXPECT_TRUE(co_await eventually([&] {
      return limitedCount(*a.host) == 0 && limitedCount(*b.host) == 0 && directOf(*a.host).size() == 1 &&
             directOf(*b.host).size() == 1;
    }));
    auto da = directOf(*a.host), db = directOf(*b.host);
    if (da.size() != 1 || db.size() != 1) co_return;
    EXPECT_EQ(da[0].remotePeer, b.host->id());
    EXPECT_EQ(db[0].remotePeer, a.host->id());
    EXPECT_EQ(da[0].security, c.security);
    EXPECT_EQ(da[0].direction, Direction::Outbound) << "the responder dialled";
    if (c.firewalled) {
      EXPECT_EQ(db[0].direction, Direction::Outbound) << "both dialled the one connection";
      EXPECT_EQ(tcpPortOf(da[0].localAddr), 4001);
      EXPECT_EQ(tcpPortOf(db[0].localAddr), 4002);
    } else {
      EXPECT_EQ(db[0].direction, Direction::Inbound);
    }
    EXPECT_EQ(b.punch->stats().failed, 0u);

    for (auto [from, to] : {std::pair(a.host, b.host), std::pair(b.host, a.host)}) {
      auto s = co_await from->newStream(plain(), to->id(), host::only("/test/echo"));
      EXPECT_TRUE(s) << (s ? "" : s.error().message);
      if (!s) continue;
      auto conn = (*s)->connection();
      EXPECT_TRUE(conn && !conn->info().limited());
      auto answer = co_await roundTrip(**s, "direct from " + from->id().toBase58());
      EXPECT_TRUE(answer && *answer == "direct from " + from->id().toBase58());
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Tcp, HolePunchThroughFirewalls,
                         ::testing::Values(FirewallCase{"CrossedNoise", true, "/noise"},
                                           FirewallCase{"CrossedTls", true, "/tls/1.0.0"},
                                           FirewallCase{"CrossedAfterFailedPlainDial", true, "/noise", true},
                                           FirewallCase{"ListenerAccepts", false, "/noise"}),
                         [](const ::testing::TestParamInfo<FirewallCase>& info) { return info.param.name; });
