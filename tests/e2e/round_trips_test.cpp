// How many round trips a first request costs: dial, secure, open a stream,
// send a request and read the answer, through a link with a fixed delay.
// Round trips are what users feel on long links; the handshakes are laid
// out so that negotiation answers share packets with handshake messages
// and the stream's protocol proposal travels with its first data.
#include <cmath>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "delay_proxy.h"
#include "udp_delay_proxy.h"
#include "p2p/host/basic/host.h"
#include "p2p/host/basic/negotiated_stream.h"

using namespace p2p;
using namespace std::chrono_literals;

namespace {

constexpr auto kOneWay = 60ms;

Task<void> answer(std::shared_ptr<Stream> s) {
  Bytes req(5);
  if (auto st = co_await readFull(*s, req); !st) co_return s->reset();
  (void)co_await writeAll(*s, asBytes("pong!"));
  (void)co_await s->close();
}

std::shared_ptr<host::Host> makeHost(boost::asio::io_context& io, std::vector<std::string> security, bool listen) {
  host::HostOptions o;
  o.identity = *crypto::PrivateKey::generateEd25519();
  if (listen) o.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  o.security = std::move(security);
  auto h = host::Host::create(io.get_executor(), std::move(o));
  EXPECT_TRUE(h) << (h ? "" : h.error().message);
  return *h;
}

uint16_t portOf(const Multiaddr& m) {
  auto c = m.components();
  return uint16_t(c.at(1).value[0] << 8 | c.at(1).value[1]);
}

// Opens a stream to `server`, sends a request and reads the answer: the
// time from the start of the stream's opening to the answer, or nothing
// when a step failed. Closes both hosts.
std::optional<Clock::duration> timeFirstRequest(boost::asio::io_context& io, host::Host& client, host::Host& server) {
  std::optional<Clock::duration> elapsed;
  boost::asio::co_spawn(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(30s);
    auto start = Clock::now();
    auto s = co_await client.newStream(ctx, server.id(), host::only("/req/1.0.0"));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (s) {
      EXPECT_TRUE(co_await writeAll(**s, asBytes("ping!")));
      Bytes resp(5);
      auto st = co_await readFull(**s, resp);
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
      if (st) {
        EXPECT_EQ(asText(resp), "pong!");
        elapsed = Clock::now() - start;
      }
    }
    client.close();
    server.close();
    io.stop();
  }, boost::asio::detached);
  io.run_for(60s);
  return elapsed;
}

class RoundTrips : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(RoundTrips, FirstRequestOnANewConnection) {
  boost::asio::io_context io;
  auto server = makeHost(io, {GetParam()}, true);
  auto client = makeHost(io, {GetParam()}, false);
  server->setStreamHandler("/req/1.0.0", answer);

  qiv::e2e::DelayProxyOptions po;
  po.targetPort = portOf(server->listenAddrs().at(0));
  po.oneWay = kOneWay;
  auto proxy = qiv::e2e::DelayProxy::start(po);
  ASSERT_TRUE(proxy) << proxy.error().message;
  auto via = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string((*proxy)->port()));
  (void)client->peerStore().addAddrs(server->id(), std::span(&via, 1), peerstore::kTempAddrTTL);

  auto elapsed = timeFirstRequest(io, *client, *server);
  ASSERT_TRUE(elapsed);
  double rounds = std::chrono::duration<double>(*elapsed) / std::chrono::duration<double>(2 * kOneWay);
  // The proxy accepts at once, so the TCP handshake's round trip (the SYN)
  // is not in the count; on a real link it adds one.
  std::printf("[ figure ] %s: %.2f round trips after the TCP handshake (%.0f ms at %lld ms one way), %ld in all\n",
              GetParam().c_str(), rounds, std::chrono::duration<double, std::milli>(*elapsed).count(),
              (long long)kOneWay.count(), std::lround(std::floor(rounds + 0.25)) + 1);
  EXPECT_LT(rounds, 2.5) << "a first request should cost at most 3 round trips from the SYN";
}

INSTANTIATE_TEST_SUITE_P(Security, RoundTrips, ::testing::Values("/tls/1.0.0", "/noise"),
                         [](const auto& info) { return info.param == "/noise" ? std::string("Noise") : std::string("Tls"); });

// QUIC carries its TLS handshake in its first packets: the dialer's
// handshake-finished flight already holds the stream's proposal and the
// request, so connection plus first answer cost two round trips; a
// datagram relay delays every packet, so nothing here goes uncounted.
TEST(RoundTrips, FirstRequestOverQuic) {
  boost::asio::io_context io;
  auto make = [&](bool listen) {
    host::HostOptions o;
    o.identity = *crypto::PrivateKey::generateEd25519();
    if (listen) o.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")};
    auto h = host::Host::create(io.get_executor(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    return *h;
  };
  auto server = make(true);
  auto client = make(false);
  server->setStreamHandler("/req/1.0.0", answer);

  auto proxy = qiv::e2e::UdpDelayProxy::start(portOf(server->listenAddrs().at(0)), kOneWay);
  ASSERT_TRUE(proxy) << proxy.error().message;
  auto via = *Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string((*proxy)->port()) + "/quic-v1");
  (void)client->peerStore().addAddrs(server->id(), std::span(&via, 1), peerstore::kTempAddrTTL);

  auto elapsed = timeFirstRequest(io, *client, *server);
  ASSERT_TRUE(elapsed);
  double rounds = std::chrono::duration<double>(*elapsed) / std::chrono::duration<double>(2 * kOneWay);
  std::printf("[ figure ] QUIC: %.2f round trips for connection and first answer (%.0f ms at %lld ms one way)\n",
              rounds, std::chrono::duration<double, std::milli>(*elapsed).count(), (long long)kOneWay.count());
  EXPECT_LT(rounds, 2.5) << "a first request over QUIC should cost 2 round trips";
}
