// The host over QUIC: listening on TCP and QUIC at once, partial listen
// failures, QUIC preferred when a peer offers both, inbound QUIC joining
// the connection table with identify and ping, dial-only QUIC.
#include "host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

// Dereferences the parse result unchecked, so the text must be a valid multiaddr; meant for
// literals and text built in the tests.
Multiaddr addr(const char* text) { return *Multiaddr::parse(text); }

// 192.0.2.0/24 is reserved for documentation: no interface has it, so a
// bind there fails at once and no packet is ever sent.
constexpr const char* kTcpUnbindable = "/ip4/192.0.2.1/tcp/0";
constexpr const char* kQuicUnbindable = "/ip4/192.0.2.1/udp/0/quic-v1";

// Port 0 lets the system pick free ports, so two such hosts can run side by side. The TCP and UDP
// ports are picked separately and need not be equal.
std::shared_ptr<host::Host> dualHost(boost::asio::io_context& io) {
  return makeHostWith(io, [](host::HostOptions& o) {
    o.listenAddrs = {addr("/ip4/127.0.0.1/tcp/0"), addr("/ip4/127.0.0.1/udp/0/quic-v1")};
  });
}

bool isQuic(const Multiaddr& a) { return a.has(proto::QUIC_V1); }

}  // namespace

TEST(QuicHost, ListenAddressesOpenIndependentlyAndOnlyTotalFailureFailsCreation) {
  struct Case {
    const char* name;
    std::vector<const char*> listen;
    bool created;
    size_t listening;
    // Texts that must each occur in the report of what failed; an empty list also means that
    // nothing may be logged.
    std::vector<const char*> mentioned;  // in the log, or in the error
  };
  const Case cases[] = {
      {"both open", {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"}, true, 2, {}},
      {"QUIC fails", {"/ip4/127.0.0.1/tcp/0", kQuicUnbindable}, true, 1, {kQuicUnbindable}},
      {"TCP fails", {kTcpUnbindable, "/ip4/127.0.0.1/udp/0/quic-v1"}, true, 1, {"192.0.2.1"}},
      {"both fail", {kTcpUnbindable, kQuicUnbindable}, false, 0, {"192.0.2.1", kQuicUnbindable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    host::HostOptions o;
    o.identity = *crypto::PrivateKey::generateEd25519();
    for (auto* a : c.listen) o.listenAddrs.push_back(addr(a));
    // Declared before the host, which keeps a callback referring to it, so it is destroyed after
    // the host.
    std::string logged;
    o.log = [&](const std::string& line) { logged += line + "\n"; };
    // Called directly, not through the fixture, so that its error can be read. The io_context is
    // never run here: which listeners opened, and which failed, must be settled by the time
    // create() returns.
    auto h = host::Host::create(io.get_executor(), std::move(o));
    // This body is a plain function and no coroutine, so ASSERT can be used. A mismatch ends the
    // whole test, as the lines after it rely on the expected outcome.
    ASSERT_EQ(bool(h), c.created) << (h ? "" : h.error().message);
    // A partial failure still yields a host and is reported through the log; a total failure
    // yields no host, and the reasons are in the error. In the "QUIC fails" case the log must name
    // the UDP address while one listener stays open.
    std::string said = h ? logged : h.error().message;
    for (auto* m : c.mentioned) EXPECT_NE(said.find(m), std::string::npos) << m << " not in: " << said;
    if (c.mentioned.empty()) EXPECT_TRUE(logged.empty()) << logged;
    if (!h) continue;
    EXPECT_EQ((*h)->listenAddrs().size(), c.listening);
    (*h)->close();
  }
}

TEST(QuicHost, AddressesListTheQuicListenerExpandedLikeTcp) {
  boost::asio::io_context io;
  auto h = makeHostWith(io, [](host::HostOptions& o) {
    o.listenAddrs = {addr("/ip4/0.0.0.0/tcp/0"), addr("/ip4/0.0.0.0/udp/0/quic-v1")};
  });
  ASSERT_TRUE(h);
  auto listen = h->listenAddrs();
  // The iterator points into the local copy of the list, so that copy has to stay alive while it
  // is used.
  auto quicListen = std::find_if(listen.begin(), listen.end(), isQuic);
  ASSERT_NE(quicListen, listen.end());
  uint16_t port = 0;
  // Finds the port by component code, not position. It is stored high byte first: bytes 0x11 0x51
  // give 0x1100 | 0x51 = 4433. Zero would mean that the requested port was reported instead of the
  // one actually bound.
  for (auto& c : quicListen->components())
    if (c.code() == proto::UDP) port = uint16_t(c.value[0] << 8 | c.value[1]);
  EXPECT_NE(port, 0);
  // The wildcard has to be expanded into addresses that can be dialled; loopback is the one
  // checked for, with the port of the bound socket.
  auto loopback = addr(("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1").c_str());
  auto all = h->addrs();
  EXPECT_NE(std::find(all.begin(), all.end(), loopback), all.end()) << "no " << loopback.toString();
  // rfind with position 0 matches only at the start of the string, so a result of 0 would mean
  // that the unexpanded wildcard is being advertised.
  for (auto& a : all) EXPECT_NE(a.toString().rfind("/ip4/0.0.0.0", 0), 0u) << a.toString();
  h->close();
}

TEST(QuicHost, APeerOfferingBothIsReachedOverQuicWithStreamsIdentifyAndPing) {
  boost::asio::io_context io;
  auto server = dualHost(io);
  auto client = dualHost(io);
  server->setStreamHandler("/echo/1.0.0", echoStream);
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    auto st = co_await client->connect(ctx, infoOf(*server));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    auto out = client->connections();
    // The server offers two addresses, but the connect must leave one connection, not one for each
    // transport.
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) co_return;
    EXPECT_TRUE(isQuic(out[0].remoteAddr)) << out[0].remoteAddr.toString();
    EXPECT_TRUE(isQuic(out[0].localAddr)) << out[0].localAddr.toString();
    EXPECT_EQ(out[0].remotePeer, server->id());

    auto s = co_await client->newStream(ctx, server->id(), host::only("/echo/1.0.0"));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) co_return;
    auto got = co_await roundTrip(**s, "over quic");
    EXPECT_TRUE(got && *got == "over quic");
    auto rtt = co_await client->ping(ctx, server->id());
    EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().message);

    // The inbound side sees the same connection, from the client's socket,
    // and identify ran both ways over it.
    EXPECT_TRUE(co_await eventually([&] { return !server->peerStore().protocols(client->id()).empty(); }));
    EXPECT_TRUE(co_await eventually([&] { return !client->peerStore().protocols(server->id()).empty(); }));
    // The stream, the ping and identify in both directions are done by now, and the server must
    // still count a single connection.
    auto in = server->connections();
    EXPECT_EQ(in.size(), 1u);
    if (!in.empty()) {
      EXPECT_EQ(in[0].direction, Direction::Inbound);
      EXPECT_EQ(in[0].remotePeer, client->id());
      auto listen = client->listenAddrs();
      // The address the server sees must be one of the client's listen addresses. If the client
      // listens on UDP port 4433, the dial has to leave from 4433 and not from a fresh port.
      EXPECT_NE(std::find(listen.begin(), listen.end(), in[0].remoteAddr), listen.end())
          << "dialled from " << in[0].remoteAddr.toString() << ", not from the QUIC listen socket";
    }

    client->closePeer(server->id());
    // The server learns of the close from the network and is polled; the client's own state is
    // checked afterwards without a wait of its own.
    EXPECT_TRUE(co_await eventually([&] { return server->connections().empty(); }));
    EXPECT_EQ(client->connectedness(server->id()), host::Connectedness::NotConnected);
    client->close();
    server->close();
  });
}

TEST(QuicHost, DialsOverTheTransportThePeerOffers) {
  // A host without a QUIC listener still dials QUIC (from a socket of its
  // own), and a QUIC host still dials a TCP-only peer over TCP.
  struct Case {
    const char* name;
    bool clientQuic;
    const char* serverListen;
    bool wantQuic;
  };
  // In both rows wantQuic is the opposite of clientQuic: the transport follows from the address
  // the server offers, not from what the client listens on.
  const Case cases[] = {
      {"TCP-only client, QUIC-only server", false, "/ip4/127.0.0.1/udp/0/quic-v1", true},
      {"QUIC client, TCP-only server", true, "/ip4/127.0.0.1/tcp/0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto server = makeHostWith(io, [&](host::HostOptions& o) { o.listenAddrs = {addr(c.serverListen)}; });
    auto client = c.clientQuic ? dualHost(io) : makeHost(io, {"/noise"});
    server->setStreamHandler("/echo/1.0.0", echoStream);
    runTest(io, [&]() -> Task<void> {
      auto ctx = Context::background().withTimeout(20s);
      auto st = co_await client->connect(ctx, infoOf(*server));
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
      auto conns = client->connections();
      EXPECT_EQ(conns.size(), 1u);
      // The remote address shows which transport was really used; the echo below shows that
      // streams work on it.
      if (!conns.empty()) EXPECT_EQ(isQuic(conns[0].remoteAddr), c.wantQuic) << conns[0].remoteAddr.toString();
      auto s = co_await client->newStream(ctx, server->id(), host::only("/echo/1.0.0"));
      EXPECT_TRUE(s) << (s ? "" : s.error().message);
      if (s) {
        auto got = co_await roundTrip(**s, "either way");
        EXPECT_TRUE(got && *got == "either way");
      }
      client->close();
      server->close();
    });
  }
}
