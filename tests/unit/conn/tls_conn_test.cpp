// The TLS connection over TCP, where OpenSSL reads records from the socket
// and sends them to it itself: bytes must arrive whole and in order when
// the socket fills up, and the socket's end or failure must reach the
// reader and the writer.
#include "conn_harness.h"

#include "p2p/base/context_await.h"

namespace p2p::conntest {
namespace {

using namespace asio::experimental::awaitable_operators;

struct SecurePair {
  std::unique_ptr<SecureConn> client, server;
};

// Wraps each end's TCP connection before the handshake, when asked.
using Wrap = std::function<std::unique_ptr<RawConn>(std::unique_ptr<RawConn>)>;

Task<Result<SecurePair>> securePair(Wrap wrapClient = nullptr, Wrap wrapServer = nullptr) {
  auto raw = co_await connectRaw();
  if (!raw) co_return raw.error();
  std::unique_ptr<RawConn> c = std::move(raw->dialed), s = std::move(raw->accepted);
  if (wrapClient) c = wrapClient(std::move(c));
  if (wrapServer) s = wrapServer(std::move(s));
  tls::TlsOptions client, server;
  client.role = tls::TlsRole::Client;
  client.identity = freshKey();
  server.role = tls::TlsRole::Server;
  server.identity = freshKey();
  client.expectedPeer = server.identity.peerId();
  auto [dialed, accepted] = co_await (upgrader::secureWithTls(std::move(c), client, {}, {}) &&
                                      upgrader::secureWithTls(std::move(s), server, {}, {}));
  if (!dialed) co_return dialed.error();
  if (!accepted) co_return accepted.error();
  co_return SecurePair{std::move(*dialed), std::move(*accepted)};
}

// Writes `total` bytes of pattern `seed` as gathered writes whose parts
// straddle record boundaries: a small header-like part, then a large one.
Task<Status> sendPattern(SecureConn& c, uint64_t seed, size_t total) {
  static constexpr size_t kSizes[] = {12, 70000, 1, 16384, 12, 300000, 5000};
  Bytes a, b;
  for (size_t sent = 0, i = 0; sent < total; i += 2) {
    size_t n1 = std::min(kSizes[i % std::size(kSizes)], total - sent);
    size_t n2 = std::min(kSizes[(i + 1) % std::size(kSizes)], total - sent - n1);
    a.resize(n1);
    b.resize(n2);
    fillPattern(seed, sent, a);
    fillPattern(seed, sent + n1, b);
    BytesView parts[] = {a, b};
    if (auto st = co_await c.writeGathered(parts); !st) co_return st.error().wrap("write at " + std::to_string(sent));
    sent += n1 + n2;
  }
  co_return Status{};
}

// Reads `total` bytes of pattern `seed`, after a pause that lets the
// sender fill the socket.
Task<Status> receivePattern(SecureConn& c, uint64_t seed, size_t total) {
  co_await sleepFor(100ms);
  Bytes buf(100 * 1024), want;
  for (size_t got = 0; got < total;) {
    auto n = co_await c.readSome(std::span(buf).first(std::min(buf.size(), total - got)));
    if (!n) co_return n.error().wrap("read at " + std::to_string(got));
    if (*n == 0) co_return fail("ended after " + std::to_string(got) + " of " + std::to_string(total));
    want.resize(*n);
    fillPattern(seed, got, want);
    if (!std::equal(want.begin(), want.end(), buf.begin()))
      co_return fail("wrong byte within [" + std::to_string(got) + ", " + std::to_string(got + *n) + ")");
    got += *n;
  }
  co_return Status{};
}

TEST(TlsConnOverTcp, BytesCrossBothWaysIntactPastAFullSocket) {
  // Far more than loopback's socket buffers hold, so each sender meets a
  // full socket while its peer pauses and its records queue for a while.
  constexpr size_t kTotal = size_t(24) << 20;
  runOnLoop([&](Executor) -> Task<void> {
    auto pair = co_await securePair();
    CO_ASSERT_OK(pair);
    auto& [client, server] = *pair;
    auto [up, down, upRead, downRead] =
        co_await (sendPattern(*client, 1, kTotal) && sendPattern(*server, 2, kTotal) &&
                  receivePattern(*server, 1, kTotal) && receivePattern(*client, 2, kTotal));
    EXPECT_TRUE(up) << up.error().message;
    EXPECT_TRUE(down) << down.error().message;
    EXPECT_TRUE(upRead) << upRead.error().message;
    EXPECT_TRUE(downRead) << downRead.error().message;
    client->close();
    server->close();
  });
}

TEST(TlsConnOverTcp, APeerHangingUpWithoutCloseNotifyIsAnUnexpectedEnd) {
  runOnLoop([&](Executor) -> Task<void> {
    auto pair = co_await securePair();
    CO_ASSERT_OK(pair);
    auto& [client, server] = *pair;
    CO_ASSERT_OK(co_await writeAll(*client, asBytes("last words")));
    client->close();
    Bytes buf(64);
    auto n = co_await server->readSome(buf);
    CO_ASSERT_OK(n);
    EXPECT_EQ(asText(BytesView(buf).first(*n)), "last words");
    auto end = co_await underContext<size_t>(Context::background().withTimeout(5s), server->readSome(buf));
    CO_ASSERT_TRUE(!end);
    EXPECT_EQ(end.error(), unexpectedEofError()) << end.error().message;
    server->close();
  });
}

// Forwards to the TCP connection until told to fail its non-waiting reads
// and writes, as a socket that was reset would.
class Breakable final : public RawConn {
 public:
  Breakable(std::unique_ptr<RawConn> inner, bool& broken) : inner_(std::move(inner)), broken_(broken) {}
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override { return inner_->readSome(buf); }
  Task<Result<size_t>> writeSome(BytesView data) override { return inner_->writeSome(data); }
  Task<Status> waitReadable() override { return inner_->waitReadable(); }
  bool canTryIo() const override { return inner_->canTryIo(); }
  std::optional<Result<size_t>> tryReadSome(std::span<uint8_t> buf) override {
    if (broken_) return Result<size_t>(Error("read: connection reset by peer"));
    return inner_->tryReadSome(buf);
  }
  std::optional<Result<size_t>> tryWriteSome(BytesView data) override {
    if (broken_) return Result<size_t>(Error("write: broken pipe"));
    return inner_->tryWriteSome(data);
  }
  void close() override { inner_->close(); }
  const Multiaddr& localAddr() const override { return inner_->localAddr(); }
  const Multiaddr& remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  std::unique_ptr<RawConn> inner_;
  bool& broken_;
};

TEST(TlsConnOverTcp, ASocketFailureFailsTheReadAndTheWriteThatMeetIt) {
  runOnLoop([&](Executor) -> Task<void> {
    bool broken = false;
    auto pair = co_await securePair([&](std::unique_ptr<RawConn> c) -> std::unique_ptr<RawConn> {
      return std::make_unique<Breakable>(std::move(c), broken);
    });
    CO_ASSERT_OK(pair);
    auto& [client, server] = *pair;
    // Works until the socket breaks.
    CO_ASSERT_OK(co_await writeAll(*server, asBytes("ping")));
    Bytes buf(64);
    CO_ASSERT_OK(co_await readFull(*client, std::span(buf).first(4)));
    CO_ASSERT_OK(co_await writeAll(*client, asBytes("pong")));
    CO_ASSERT_OK(co_await readFull(*server, std::span(buf).first(4)));

    broken = true;
    CO_ASSERT_OK(co_await writeAll(*server, asBytes("more")));
    auto read = co_await client->readSome(buf);
    CO_ASSERT_TRUE(!read);
    EXPECT_EQ(read.error().message, "read: connection reset by peer");
    auto wrote = co_await client->writeSome(asBytes("late"));
    CO_ASSERT_TRUE(!wrote);
    client->close();
    server->close();
  });
}

}  // namespace
}  // namespace p2p::conntest
