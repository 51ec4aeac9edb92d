// Dialling an in-process WebSocket server, plain and over TLS with a CA
// made for the test and trusted through SSL_CERT_FILE.
#include <cstdlib>

#include <gtest/gtest.h>

#include "../host/host_fixture.h"
#include "../support/fixture_values.h"
#include "p2p/base/context.h"
#include "p2p/transport/websocket/ws_transport.h"
#include "ws_pki.h"
#include "ws_test_server.h"

using namespace p2p;
using namespace p2p::testing;
namespace asio = boost::asio;

namespace {

const WsPki& pki() { return wsPki(); }

class WsDial : public ::testing::Test {
 protected:
  void SetUp() override { trustTestCa(); }

  // Runs `body` on the loop until it ends.
  template <class F>
  void run(F body) {
    runTest(io, std::move(body));
  }

  asio::io_context io;
};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

// The text with every "%p" replaced by the port.
std::string withPort(std::string s, uint16_t port) {
  for (size_t at; (at = s.find("%p")) != std::string::npos;) s.replace(at, 2, std::to_string(port));
  return s;
}

Task<Result<std::unique_ptr<RawConn>>> dialText(std::string addr, Context ctx = Context::background()) {
  auto m = Multiaddr::parse(addr);
  if (!m) co_return m.error();
  co_return co_await websocket::dial(ctx, *m);
}

// Read buffer sizes, in turn (outside the coroutines: GCC 12 cannot build
// braced lists inside them).
const std::vector<size_t> kPlainReads = {4096};
const std::vector<size_t> kOddReads = {5, 100000, 1, 70000};

// Reads `n` bytes, each read into a buffer of the next size in `sizes`.
Task<Result<Bytes>> readBytes(RawConn& c, size_t n, const std::vector<size_t>& sizes = kPlainReads) {
  Bytes out;
  size_t turn = 0;
  while (out.size() < n) {
    Bytes buf(std::min(sizes[turn++ % sizes.size()], n - out.size()));
    auto got = co_await c.readSome(buf);
    if (!got) co_return got.error();
    if (*got == 0) co_return Error("EOF after " + std::to_string(out.size()) + " bytes");
    out.insert(out.end(), buf.begin(), buf.begin() + *got);
  }
  co_return out;
}

// Echoes one message, then waits for the client's close.
WsTestServer::Handler echoOnce(int* closeCode = nullptr) {
  return [closeCode](ServerConn& c) -> Task<void> {
    auto m = co_await c.readMessage();
    if (!m) co_return;
    (void)co_await c.writeMessage(*m);
    auto end = co_await c.readMessage();
    if (closeCode) *closeCode = c.closeCode();
  };
}

Task<Status> roundTrip(RawConn& c, std::string text) {
  if (auto st = co_await writeAll(c, asBytes(text)); !st) co_return st.error();
  auto back = co_await readBytes(c, text.size());
  if (!back) co_return back.error();
  if (std::string(asText(*back)) != text) co_return Error("echo came back changed");
  co_return Status{};
}

class WsDialBothKinds : public WsDial, public ::testing::WithParamInterface<bool> {
 protected:
  bool secure() const { return GetParam(); }
  WsTestServer::Options options() const {
    WsTestServer::Options o;
    if (secure()) o.tls = pki().server;
    return o;
  }
  std::string suffix() const { return secure() ? "/wss" : "/ws"; }
};

// The peer cuts its messages where it likes (one byte, empty, across our
// read buffers); we see one byte stream, and our long writes go as several
// messages of bounded size.
TEST_P(WsDialBothKinds, BytesBothWaysWhateverTheMessageCuts) {
  const size_t total = 600 * 1024 + 13;
  const Bytes sent = pattern(total);
  size_t largestMessage = 0;
  int closeCode = -1;
  bool serverDone = false;
  WsTestServer server(io, options(), [&](ServerConn& c) -> Task<void> {
    Bytes all;
    while (all.size() < total) {
      auto m = co_await c.readMessage();
      if (!m) co_return;
      largestMessage = std::max(largestMessage, m->size());
      all.insert(all.end(), m->begin(), m->end());
    }
    static const size_t cuts[] = {1, 0, 7, 4096, 65537, 0, 3, 200000};
    size_t at = 0;
    for (size_t i = 0; at < all.size(); ++i) {
      size_t n = std::min(cuts[i % std::size(cuts)], all.size() - at);
      if (!co_await c.writeMessage(BytesView(all).subspan(at, n))) co_return;
      at += n;
    }
    (void)co_await c.readMessage();
    closeCode = c.closeCode();
    serverDone = true;
  });
  run([&]() -> Task<void> {
    auto conn = co_await dialText(server.addr(suffix()));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    if (!conn) co_return;
    // Writes of one byte, of more than one message's worth, and the rest.
    size_t at = 0;
    for (size_t n : {size_t(1), size_t(300 * 1024), size_t(5), total - 300 * 1024 - 6}) {
      auto w = co_await (*conn)->writeSome(BytesView(sent).subspan(at, n));
      EXPECT_TRUE(w && *w == n) << (w ? std::to_string(*w) : w.error().message);
      at += n;
    }
    auto back = co_await readBytes(**conn, total, kOddReads);
    EXPECT_TRUE(back) << (back ? "" : back.error().message);
    if (back) EXPECT_TRUE(*back == sent) << "the bytes came back changed";
    (*conn)->close();
    EXPECT_TRUE(co_await eventually([&] { return serverDone; }));
  });
  EXPECT_GT(largestMessage, 0u);
  EXPECT_LE(largestMessage, websocket::kMaxWriteMessage);
  EXPECT_EQ(closeCode, 1000) << "our close() sends a normal close frame";
}

// How the peer ends the connection decides what our reader sees.
TEST_P(WsDialBothKinds, PeerEndingTheConnection) {
  struct Case {
    std::string name;
    bool closeFrame;  // else TCP ends without one
    std::string error;  // empty: a clean end of stream
  };
  const std::vector<Case> cases = {
      {"close frame", true, ""},
      {"connection dropped", false, "without a close frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    WsTestServer server(loop, options(), [&](ServerConn& s) -> Task<void> {
      (void)co_await s.writeMessage(asBytes("bye"));
      if (c.closeFrame) {
        co_await s.sendClose();
      } else {
        s.drop();
      }
    });
    runTest(loop, [&]() -> Task<void> {
      auto conn = co_await dialText(server.addr(suffix()));
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
      if (!conn) co_return;
      auto bye = co_await readBytes(**conn, 3);
      EXPECT_TRUE(bye && std::string(asText(*bye)) == "bye");
      Bytes buf(64);
      auto end = co_await (*conn)->readSome(buf);
      if (c.error.empty()) {
        EXPECT_TRUE(end && *end == 0) << (end ? std::to_string(*end) : end.error().message);
      } else {
        EXPECT_FALSE(end);
        if (!end) EXPECT_NE(end.error().message.find(c.error), std::string::npos) << end.error().message;
      }
    });
  }
}

// Closing our side ends a read in flight and later writes fail.
TEST_P(WsDialBothKinds, CloseEndsPendingReadAndLaterWrites) {
  int closeCode = -1;
  bool serverDone = false;
  WsTestServer server(io, options(), [&](ServerConn& c) -> Task<void> {
    (void)co_await c.readMessage();
    closeCode = c.closeCode();
    serverDone = true;
  });
  run([&]() -> Task<void> {
    auto conn = co_await dialText(server.addr(suffix()));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    if (!conn) co_return;
    RawConn* raw = conn->get();
    bool readEnded = false;
    asio::co_spawn(
        io,
        [raw, &readEnded]() -> Task<void> {
          Bytes buf(16);
          auto r = co_await raw->readSome(buf);
          EXPECT_TRUE(!r || *r == 0) << "a read after close returned data";
          readEnded = true;
        },
        asio::detached);
    co_await sleepFor(std::chrono::milliseconds(1));  // let the read start
    raw->close();
    EXPECT_TRUE(co_await eventually([&] { return readEnded && serverDone; }));
    auto w = co_await raw->writeSome(asBytes("late"));
    EXPECT_FALSE(w);
  });
  EXPECT_EQ(closeCode, 1000);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WsDialBothKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// What each address form sends (Host header, path, SNI) and the addresses
// the connection reports.
TEST_F(WsDial, AddressFormsRequestAndConnectionAddresses) {
  struct Case {
    bool tls;
    std::string addr;  // "%p" is the server's port
    std::string host, sni, remote, local;  // local: the suffix after /ip4/127.0.0.1/tcp/<port>
  };
  const std::vector<Case> cases = {
      {false, "/ip4/127.0.0.1/tcp/%p/ws", "127.0.0.1:%p", "", "/ip4/127.0.0.1/tcp/%p/ws", "/ws"},
      {true, "/ip4/127.0.0.1/tcp/%p/wss", "127.0.0.1:%p", "", "/ip4/127.0.0.1/tcp/%p/wss", "/wss"},
      {true, "/ip4/127.0.0.1/tcp/%p/tls/ws", "127.0.0.1:%p", "", "/ip4/127.0.0.1/tcp/%p/tls/ws", "/tls/ws"},
      {true, "/ip4/127.0.0.1/tcp/%p/tls/sni/localhost/ws", "localhost:%p", "localhost",
       "/ip4/127.0.0.1/tcp/%p/tls/sni/localhost/ws", "/tls/ws"},
      {true, "/dns4/localhost/tcp/%p/wss", "localhost:%p", "localhost", "/ip4/127.0.0.1/tcp/%p/tls/sni/localhost/ws",
       "/wss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    asio::io_context loop;
    WsTestServer::Options o;
    if (c.tls) o.tls = pki().server;
    WsTestServer server(loop, o, echoOnce());
    auto fill = [&](const std::string& s) { return withPort(s, server.port()); };
    runTest(loop, [&]() -> Task<void> {
      auto conn = co_await dialText(fill(c.addr));
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
      if (!conn) co_return;
      auto st = co_await roundTrip(**conn, "hello");
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
      EXPECT_EQ((*conn)->remoteAddr().toString(), fill(c.remote));
      auto local = (*conn)->localAddr().toString();
      EXPECT_EQ(local.rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << local;
      EXPECT_TRUE(local.ends_with(c.local) && local.size() > c.local.size()) << local;
      (*conn)->close();
    });
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].host, fill(c.host));
    EXPECT_EQ(server.seen()[0].target, "/");
    EXPECT_EQ(server.seen()[0].sni, c.sni);
  }
}

// The certificate must come from a trusted CA and name what we dialled;
// a failed check ends the dial before any HTTP is sent.
TEST_F(WsDial, CertificateChecks) {
  struct Case {
    std::string name;
    std::optional<PemPair> cert;  // none: a plain server
    std::string addr;             // "%p" is the server's port
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a name-only certificate for an IP address", pki().localhostOnly, "/ip4/127.0.0.1/tcp/%p/wss",
       "IP address mismatch"},
      {"another name than the certificate's", pki().server, "/ip4/127.0.0.1/tcp/%p/tls/sni/wrong.example/ws",
       "hostname mismatch"},
      {"an untrusted CA", pki().untrusted, "/dns4/localhost/tcp/%p/wss", "unable to get local issuer certificate"},
      {"an untrusted CA for an IP address", pki().untrusted, "/ip4/127.0.0.1/tcp/%p/tls/ws",
       "unable to get local issuer certificate"},
      {"no TLS on the other side", std::nullopt, "/ip4/127.0.0.1/tcp/%p/wss", "TLS handshake with 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    WsTestServer::Options o;
    o.tls = c.cert;
    WsTestServer server(loop, o, echoOnce());
    std::string addr = withPort(c.addr, server.port());
    runTest(loop, [&]() -> Task<void> {
      auto conn = co_await dialText(addr);
      EXPECT_FALSE(conn) << addr << " was accepted";
      if (!conn) EXPECT_NE(conn.error().message.find(c.error), std::string::npos) << conn.error().message;
    });
    EXPECT_TRUE(server.seen().empty()) << "an upgrade request went out";
  }
}

// Trust follows SSL_CERT_FILE as it is when a dial starts.
TEST_F(WsDial, TrustFollowsTheCaFileOfTheEnvironment) {
  WsTestServer::Options o;
  o.tls = pki().server;
  WsTestServer server(io, o, echoOnce());
  run([&]() -> Task<void> {
    ::setenv("SSL_CERT_FILE", pki().strangerFile.c_str(), 1);
    auto refused = co_await dialText(server.addr("/wss"));
    EXPECT_FALSE(refused);
    ::setenv("SSL_CERT_FILE", pki().trustedFile.c_str(), 1);
    auto accepted = co_await dialText(server.addr("/wss"));
    EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().message);
    if (accepted) {
      auto st = co_await roundTrip(**accepted, "trusted");
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
    }
  });
}

TEST_F(WsDial, DialFailures) {
  // A port nobody listens on: take one and let it go.
  uint16_t freePort;
  {
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    freePort = a.local_endpoint().port();
  }
  WsTestServer::Options declining;
  declining.declineUpgrade = true;
  WsTestServer refuser(io, declining, echoOnce());
  WsTestServer::Options silent;
  silent.silent = true;
  WsTestServer mute(io, silent, echoOnce());

  run([&]() -> Task<void> {
    auto refused = co_await dialText("/ip4/127.0.0.1/tcp/" + std::to_string(freePort) + "/ws");
    EXPECT_FALSE(refused);
    if (!refused) EXPECT_NE(refused.error().message.find("dial 127.0.0.1:"), std::string::npos) << refused.error().message;

    auto declined = co_await dialText(refuser.addr("/ws"));
    EXPECT_FALSE(declined);
    if (!declined)
      EXPECT_EQ(declined.error().message,
                "websocket upgrade refused by 127.0.0.1:" + std::to_string(refuser.port()) + ": HTTP 400");

    // A server that never answers: the context ends the dial, by deadline
    // or by cancellation.
    auto late = co_await dialText(mute.addr("/ws"), Context::background().withTimeout(std::chrono::milliseconds(100)));
    EXPECT_FALSE(late);
    if (!late) EXPECT_EQ(late.error(), contextDeadlineExceededError()) << late.error().message;

    auto ctx = Context::background().withCancel();
    size_t before = mute.accepted();
    asio::co_spawn(
        io,
        [&, ctx]() -> Task<void> {
          co_await eventually([&] { return mute.accepted() > before; });
          ctx.cancel();
        },
        asio::detached);
    auto cancelled = co_await dialText(mute.addr("/wss"), ctx);
    EXPECT_FALSE(cancelled);
    if (!cancelled) EXPECT_EQ(cancelled.error(), contextCanceledError()) << cancelled.error().message;

    auto notWs = co_await dialText("/ip4/127.0.0.1/tcp/1");
    EXPECT_FALSE(notWs);
  });
}

}  // namespace
