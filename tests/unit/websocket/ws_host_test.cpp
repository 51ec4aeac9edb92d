// The host dialling over WebSocket: a test server in front of another
// host's TCP listener carries the connection; addresses of transports the
// host cannot dial fail each on its own.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../host/host_fixture.h"
#include "../support/fixture_values.h"
#include "ws_pki.h"
#include "ws_test_server.h"

using namespace p2p;
using namespace p2p::testing;
namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;

namespace {

// Completion results come back as a tuple whose first element is the error code, so a closed or
// reset socket ends the loops below through a plain check instead of an exception.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
const std::string kEcho = "/test/echo/1.0.0";
// Outside the coroutines: GCC 12 cannot build braced lists of strings in them.
const std::vector<std::string> kEchoProtocols = {kEcho};

// One half of the proxy. Message boundaries are lost on purpose: each payload is written whole to
// the TCP stream, and an empty message adds nothing to it. The loop ends when no further message
// can be read or the TCP write fails.
Task<void> wsToTcp(ServerConn& ws, tcp::socket& out) {
  for (;;) {
    auto m = co_await ws.readMessage();
    if (!m) break;
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(m->data(), m->size()), tuple);
    if (ec) break;
  }
  // Closing the socket also aborts the read that tcpToWs may have pending on it, so the other half
  // ends too. The error_code overload keeps close from throwing.
  boost::system::error_code ignored;
  out.close(ignored);
}

// The other half: whatever one TCP read returns, up to 64 KiB, becomes one WebSocket message. Asio
// reports end of stream as an error code, so the loop needs no test for zero bytes.
Task<void> tcpToWs(tcp::socket& in, ServerConn& ws) {
  Bytes buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), tuple);
    if (ec) break;
    if (!co_await ws.writeMessage(BytesView(buf).first(n))) break;
  }
  ws.drop();
}

// Carries each WebSocket connection's bytes to a TCP port and back.
WsTestServer::Handler proxyTo(asio::io_context& io, uint16_t port) {
  // The loop is captured by reference and must outlive the handler; the port is copied.
  return [&io, port](ServerConn& ws) -> Task<void> {
    tcp::socket out(io);
    auto [ec] = co_await out.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple);
    if (ec) {
      ws.drop();
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    // Waits for both directions to finish. Both coroutines hold references to `out`, which lives
    // in this frame, so returning after only one of them would leave the other with a dangling
    // socket.
    co_await (wsToTcp(ws, out) && tcpToWs(out, ws));
  };
}

// Expects the first listen address to be an IP component followed by a TCP one, whose value is the
// port in two big-endian bytes: 0x0f 0xa1 gives 15 * 256 + 161 = 4001. A host with no listen
// address makes at(0) throw.
uint16_t tcpPortOf(const host::Host& h) {
  auto c = h.listenAddrs().at(0).components();
  return uint16_t(c[1].value[0] << 8 | c[1].value[1]);
}

std::shared_ptr<host::Host> hostWith(asio::io_context& io, std::vector<std::string> security) {
  return makeHostWith(io, [&](host::HostOptions& o) { o.security = security; });
}

class WsHost : public ::testing::Test {
 protected:
  // The wss cases present a certificate from the test CA, so it has to be trusted before a dial
  // starts.
  void SetUp() override { trustTestCa(); }
  asio::io_context io;
};

// The proxy only relays bytes, so the security protocol is negotiated between the two hosts inside
// the WebSocket stream, separately from the TLS that wss adds outside it.
TEST_F(WsHost, DialsOverWebSocketWithEitherSecurity) {
  struct Case {
    std::string name;
    bool tls;  // wss in front
    std::string suffix;
    std::vector<std::string> ours, theirs;
    std::string security;
    size_t webSocketDials;  // a refused TLS proposal costs a second one
  };
  // In the third case the dialer proposes TLS to a listener that has only Noise; that connection
  // is given up and Noise runs over a new one, so the proxy accepts two.
  const std::vector<Case> cases = {
      {"ws, TLS", false, "/ws", {"/tls/1.0.0", "/noise"}, {"/tls/1.0.0", "/noise"}, "/tls/1.0.0", 1},
      {"ws, Noise", false, "/ws", {"/noise"}, {"/noise"}, "/noise", 1},
      {"ws, TLS refused then Noise", false, "/ws", {"/tls/1.0.0", "/noise"}, {"/noise"}, "/noise", 2},
      {"wss, TLS", true, "/wss", {"/tls/1.0.0"}, {"/tls/1.0.0"}, "/tls/1.0.0", 1},
      {"wss by name, Noise", true, "/tls/sni/localhost/ws", {"/noise"}, {"/noise"}, "/noise", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own loop, declared before the hosts and the proxy so that it is destroyed
    // after them.
    asio::io_context loop;
    auto listener = hostWith(loop, c.theirs);
    auto dialer = hostWith(loop, c.ours);
    ASSERT_TRUE(listener && dialer);
    listener->setStreamHandler(kEcho, echoStream);
    WsTestServer::Options o;
    if (c.tls) o.tls = wsPki().server;
    WsTestServer proxy(loop, o, proxyTo(loop, tcpPortOf(*listener)));
    auto wsAddr = test_values::addr(proxy.addr(c.suffix));
    const PeerInfo target{listener->id(), {wsAddr}};

    runTest(loop, [&]() -> Task<void> {
      auto st = co_await dialer->connect(Context::background(), target);
      // ASSERT macros expand to a plain return, which a coroutine cannot contain, hence EXPECT
      // followed by an explicit co_return.
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
      if (!st) co_return;
      auto conns = dialer->connections();
      EXPECT_EQ(conns.size(), 1u);
      if (conns.size() == 1) {
        // The connection reports the dialled WebSocket address, not the TCP address of the
        // listener behind the proxy.
        EXPECT_EQ(conns[0].remoteAddr, wsAddr);
        EXPECT_EQ(conns[0].security, c.security);
      }
      auto rtt = co_await dialer->ping(Context::background(), listener->id());
      EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().message);
      auto s = co_await dialer->newStream(Context::background(), listener->id(), kEchoProtocols);
      EXPECT_TRUE(s) << (s ? "" : s.error().message);
      if (s) {
        // 300 KiB is more than four of the proxy's 64 KiB reads, so the echo returns in at least
        // five messages and must be reassembled unchanged.
        std::string big(300 * 1024, 'w');
        auto back = co_await roundTrip(**s, big);
        EXPECT_TRUE(back && *back == big) << (back ? "changed" : back.error().message);
      }
      dialer->close();
      listener->close();
    });
    EXPECT_EQ(proxy.accepted(), c.webSocketDials);
  }
}

// Builds a well-formed certhash that matches no real certificate: a two-byte multihash prefix
// whose 0x20 announces 32 digest bytes, then 32 filler bytes, 34 in all.
Multiaddr withCerthash(const std::string& base) {
  Bytes digest = {0x12, 0x20};
  digest.resize(34, 0xab);
  auto c = Component::make(proto::CERTHASH, digest);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return test_values::addr(base).encapsulate(*c);
}

// WebTransport and WebRTC addresses fail at once, each listed with the
// reason; the peer's other addresses still get their turn.
TEST_F(WsHost, TransportsWeCannotDial) {
  auto listener = hostWith(io, {"/noise"});
  auto dialer = hostWith(io, {"/noise"});
  ASSERT_TRUE(listener && dialer);
  const std::vector<Multiaddr> unsupported = {
      test_values::addr("/ip4/127.0.0.1/udp/4001/quic-v1/webtransport"),
      withCerthash("/ip4/127.0.0.1/udp/4001/quic-v1/webtransport"),
      withCerthash("/ip4/127.0.0.1/udp/4002/webrtc-direct"),
      test_values::addr("/ip4/127.0.0.1/tcp/4003/p2p/" + randomPeerId().toBase58() + "/p2p-circuit/webrtc"),
  };
  const PeerInfo onlyThose{listener->id(), unsupported};
  auto mixed = unsupported;
  // The dialable address goes last, behind four that fail, so the second connect succeeds only if
  // those failures don't end the attempt.
  mixed.push_back(listener->listenAddrs().at(0));
  const PeerInfo withTcp{listener->id(), mixed};
  runTest(io, [&]() -> Task<void> {
    // The failing attempt runs first, while the hosts have no connection that could satisfy it.
    auto only = co_await dialer->connect(Context::background(), onlyThose);
    EXPECT_FALSE(only);
    if (!only) {
      const auto& text = only.error().message;
      // rfind with position 0 matches only at the start, making this a prefix test.
      EXPECT_EQ(text.rfind("failed to dial " + listener->id().toBase58() + ": all dials failed", 0), 0u) << text;
      for (const auto& a : unsupported)
        EXPECT_THAT(text, HasSubstr("[" + a.toString() + "] transport not supported"));
    }
    auto st = co_await dialer->connect(Context::background(), withTcp);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    dialer->close();
    listener->close();
  });
}

// Plain TCP is tried before WebSocket: with a TCP address that never
// answers, its dial starts first and the WebSocket one follows and wins.
TEST_F(WsHost, WebSocketIsTriedAfterTcp) {
  auto listener = hostWith(io, {"/noise"});
  auto dialer = hostWith(io, {"/noise"});
  ASSERT_TRUE(listener && dialer);
  // Both accept callbacks append here by reference, so it is declared before the servers that hold
  // them.
  std::vector<std::string> order;
  WsTestServer::Options viaWs;
  viaWs.onAccept = [&] { order.push_back("ws"); };
  WsTestServer proxy(io, viaWs, proxyTo(io, tcpPortOf(*listener)));
  WsTestServer::Options mute;
  mute.silent = true;
  mute.onAccept = [&] { order.push_back("tcp"); };
  WsTestServer hangingTcp(io, mute, nullptr);
  // Listed WebSocket first, so only the ranking puts TCP ahead.
  std::vector<Multiaddr> addrs = {test_values::addr(proxy.addr("/ws")), test_values::addr(hangingTcp.addr(""))};
  const PeerInfo target{listener->id(), addrs};
  runTest(io, [&]() -> Task<void> {
    auto st = co_await dialer->connect(Context::background(), target);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    auto conns = dialer->connections();
    EXPECT_EQ(conns.size(), 1u);
    // addrs[0] is the WebSocket address, so this shows which dial won.
    if (!conns.empty()) EXPECT_EQ(conns[0].remoteAddr, addrs[0]);
    dialer->close();
    listener->close();
  });
  // Requires exactly one accept on each server, in this order; a WebSocket dial that started
  // first, or a repeated dial, would fail it.
  EXPECT_THAT(order, ::testing::ElementsAre("tcp", "ws"));
}

}  // namespace
