/*
 * Connects two loopback hosts and checks one session end to end: an echoed stream, a ping, the
 * protocols learned about the server, and the refusal of an unknown one. The server offers a
 * single security protocol and the client both, so the parameter decides which one is negotiated.
 * Both hosts share the io_context that runTest drives.
 */
#include "p2p/host/basic/host.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

Task<void> echoHandler(std::shared_ptr<Stream> s) {
  Bytes buf(4096);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n || *n == 0) break;
    // Only the first *n bytes are from this read; the rest of the buffer may be left from an
    // earlier one.
    if (!co_await writeAll(*s, BytesView(buf).first(*n))) break;
  }
  (void)co_await s->close();
}

// Returns only at end of stream, so the peer must close its side; an error drops the text gathered
// so far.
Task<Result<std::string>> readAll(Stream& s) {
  std::string out;
  Bytes buf(4096);
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

class HostPair : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(HostPair, EchoPingAndIdentify) {
  boost::asio::io_context io;
  auto server = makeHost(io, {GetParam()});
  auto client = makeHost(io);
  server->setStreamHandler("/echo/1.0.0", echoHandler);
  runTest(io, [&]() -> Task<void> {
    auto ctx = Context::background().withTimeout(20s);
    auto st = co_await client->connect(ctx, infoOf(*server));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    EXPECT_EQ(client->connectedness(server->id()), host::Connectedness::Connected);
    auto s = co_await client->newStream(ctx, server->id(), host::only("/echo/1.0.0"));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    // gtest's ASSERT macros use a plain return, which a coroutine cannot contain.
    if (!s) co_return;
    EXPECT_TRUE(co_await writeAll(**s, asBytes("hello over libp2p")));
    // Ends echoHandler's loop; without it both sides would wait to read.
    EXPECT_TRUE(co_await (*s)->closeWrite());
    auto got = co_await readAll(**s);
    EXPECT_TRUE(got);
    if (got) EXPECT_EQ(*got, "hello over libp2p");

    auto rtt = co_await client->ping(ctx, server->id());
    EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().message);

    // Identify has told each side the other's protocols.
    for (int i = 0; i < 100; ++i) {
      // At most 100 waits of 20 ms, about 2 s; after that the check below fails.
      if (!client->peerStore().protocols(server->id()).empty()) break;
      boost::asio::steady_timer t(io, 20ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    auto protos = client->peerStore().protocols(server->id());
    EXPECT_NE(std::find(protos.begin(), protos.end(), "/echo/1.0.0"), protos.end());
    auto conns = client->connections();
    EXPECT_EQ(conns.size(), 1u);
    if (!conns.empty()) EXPECT_EQ(conns[0].security, GetParam());

    auto none = co_await client->newStream(ctx, server->id(), host::only("/nothing/1.0.0"));
    // Refusal may show only once the stream is used: an error on the first read counts, a plain
    // end of stream (0 bytes) does not.
    bool refused = !none;
    if (none) {
      (void)co_await writeAll(**none, asBytes("x"));
      Bytes b(10);
      refused = !(co_await (*none)->readSome(b));
    }
    EXPECT_TRUE(refused);
    client->close();
    server->close();
  });
}

// Test names may not contain slashes or dots, hence the mapping.
INSTANTIATE_TEST_SUITE_P(Security, HostPair, ::testing::Values("/tls/1.0.0", "/noise"),
                         [](const auto& info) { return info.param == "/noise" ? std::string("Noise") : std::string("Tls"); });
