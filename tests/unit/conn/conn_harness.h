#pragma once
// Real loopback connections for the connection-stack tests: a listener on
// 127.0.0.1:0, a dial to it, both ends upgraded at once, all on one
// io_context thread. A test body is a coroutine; the loop runs it to the
// end under a generous guard, so a hang fails the test instead of
// blocking ctest, and tasks still running once the body has closed
// everything fail it too.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/core/connection.h"
#include "p2p/crypto/keys.h"
#include "p2p/multistream/dialer.h"
#include "p2p/net/upgrader/noise_conn.h"
#include "p2p/net/upgrader/tls_conn.h"
#include "p2p/net/upgrader/upgrader.h"
#include "p2p/transport/tcp/tcp_transport.h"

// gtest's ASSERT_* return from a plain function; these leave a coroutine.
#define CO_ASSERT_TRUE(cond)                          \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "expected true: " #cond;       \
      co_return;                                      \
    }                                                 \
  } while (0)
// `expr` gives a Result or Status (evaluated once: it may be a co_await);
// its error text shows on failure.
#define CO_ASSERT_OK(expr)                                                    \
  do {                                                                        \
    auto&& co_assert_r_ = (expr);                                             \
    if (!co_assert_r_) {                                                      \
      ADD_FAILURE() << #expr << " failed: " << co_assert_r_.error().message;  \
      co_return;                                                              \
    }                                                                         \
  } while (0)

namespace p2p::conntest {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using namespace std::chrono_literals;

// Far beyond the slowest test under sanitizers, yet short of ctest's own
// per-test timeout so that a hang is reported as such.
inline constexpr std::chrono::seconds kLoopGuard{45};

// Runs `body(executor)` on a fresh io_context until nothing is left to do.
inline void runOnLoop(std::function<Task<void>(Executor)> body, std::chrono::seconds guard = kLoopGuard) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr thrown;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    finished = true;
    thrown = e;
  });
  io.run_for(guard);
  EXPECT_TRUE(finished) << "the test body did not finish within " << guard.count() << " s";
  EXPECT_TRUE(!finished || io.stopped()) << "tasks were still running after the test body had ended";
  if (thrown) std::rethrow_exception(thrown);
}

// Starts `task` on its own; an exception escaping it fails the test.
inline void spawn(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ADD_FAILURE() << "spawned task threw: " << x.what();
    }
  });
}

// Waits for a set of spawned tasks: each calls done() once.
class WaitGroup {
 public:
  explicit WaitGroup(const Executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void add(size_t n = 1) { pending_ += n; }
  void done() {
    if (--pending_ == 0) timer_.cancel();
  }
  Task<void> wait() {
    while (pending_ > 0) {
      timer_.expires_at(Clock::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  size_t pending_ = 0;
  asio::steady_timer timer_;
};

inline Task<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

inline crypto::PrivateKey freshKey(crypto::KeyType type = crypto::KeyType::Ed25519) {
  auto key = crypto::PrivateKey::generate(type);
  EXPECT_TRUE(key) << (key ? "" : key.error().message);
  return key ? *key : crypto::PrivateKey();
}

inline upgrader::UpgraderConfig configFor(crypto::PrivateKey key,
                                          std::vector<std::string> security = {std::string(upgrader::kTlsProtocol),
                                                                               std::string(upgrader::kNoiseProtocol)}) {
  upgrader::UpgraderConfig c;
  c.identity = std::move(key);
  c.security = std::move(security);
  return c;
}

inline Multiaddr loopbackAny() { return *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"); }

// A listening socket and one dialled connection to it, not upgraded.
struct RawPair {
  std::unique_ptr<tcp::TcpConn> dialed, accepted;
};

inline Task<Result<RawPair>> connectRaw() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto listener = tcp::TcpListener::listen(ex, loopbackAny());
  if (!listener) co_return listener.error();
  auto [accepted, dialed] = co_await ((*listener)->accept() && tcp::dial(Context::background(), (*listener)->addr()));
  (*listener)->close();
  if (!accepted) co_return accepted.error();
  if (!dialed) co_return dialed.error();
  co_return RawPair{std::move(*dialed), std::move(*accepted)};
}

struct UpgradeResults {
  Result<std::shared_ptr<Connection>> outbound = Error("not run");
  Result<std::shared_ptr<Connection>> inbound = Error("not run");
};

// Connects over loopback and upgrades both ends at once: the dialer
// proposes `security` and expects `expected` (empty: anyone).
inline Task<UpgradeResults> upgradePair(const upgrader::UpgraderConfig& dialer,
                                        const upgrader::UpgraderConfig& listener, std::string security,
                                        PeerId expected) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  UpgradeResults out;
  auto raw = co_await connectRaw();
  if (!raw) {
    out.outbound = out.inbound = raw.error();
    co_return out;
  }
  auto [o, i] = co_await (upgrader::upgradeOutbound(ex, std::move(raw->dialed), dialer, security, expected) &&
                          upgrader::upgradeInbound(ex, std::move(raw->accepted), listener));
  out.outbound = std::move(o);
  out.inbound = std::move(i);
  co_return out;
}

// --- stream helpers ---

// Test data: the byte at each offset of stream `seed` depends on both, so
// a lost, repeated or misplaced chunk shows as a mismatch.
inline void fillPattern(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    uint64_t pos = offset + i;
    uint64_t z = (seed << 40) + (pos >> 3) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    out[i] = uint8_t(z >> (8 * (pos & 7)));
  }
}

inline Bytes pattern(uint64_t seed, size_t size) {
  Bytes b(size);
  fillPattern(seed, 0, b);
  return b;
}

// Writes `total` bytes of pattern `seed` in chunks of varying size.
inline Task<Status> writePattern(Stream& s, uint64_t seed, size_t total) {
  static constexpr size_t kChunks[] = {1, 7000, 65536, 200000, 16384, 999, 131072};
  Bytes buf;
  size_t sent = 0;
  for (size_t i = 0; sent < total; ++i) {
    size_t n = std::min(kChunks[i % std::size(kChunks)], total - sent);
    buf.resize(n);
    fillPattern(seed, sent, buf);
    auto st = co_await writeAll(s, buf);
    if (!st) co_return st.error().wrap("write at " + std::to_string(sent));
    sent += n;
  }
  co_return Status{};
}

// Reads to the end of the stream, checking every byte against pattern
// `seed`; fails on the first wrong byte or if the length is not `total`.
inline Task<Status> readPattern(Stream& s, uint64_t seed, size_t total) {
  Bytes buf(96 * 1024), want;
  size_t got = 0;
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return n.error().wrap("read at " + std::to_string(got));
    if (*n == 0) break;
    if (got + *n > total) co_return fail("more than the " + std::to_string(total) + " bytes sent");
    want.resize(*n);
    fillPattern(seed, got, want);
    if (!std::equal(want.begin(), want.end(), buf.begin()))
      co_return fail("wrong byte within [" + std::to_string(got) + ", " + std::to_string(got + *n) + ")");
    got += *n;
  }
  if (got != total) co_return fail("stream ended after " + std::to_string(got) + " of " + std::to_string(total));
  co_return Status{};
}

// Everything until the end of the stream, at most `limit` bytes.
inline Task<Result<Bytes>> readToEnd(Stream& s, size_t limit = 1 << 20) {
  Bytes all, buf(16 * 1024);
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    if (all.size() > limit) co_return fail("stream longer than " + std::to_string(limit));
  }
}

inline Task<Status> writeText(Stream& s, std::string_view text) { co_return co_await writeAll(s, asBytes(text)); }

// Sends back what it reads until the peer closes, then closes its side.
inline Task<void> echo(std::shared_ptr<Stream> s) {
  Bytes buf(32 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) co_return;  // reset or connection gone
    if (*n == 0) break;
    if (!co_await writeAll(*s, BytesView(buf).first(*n))) co_return;
  }
  (void)co_await s->closeWrite();
}

// Echoes every stream the connection accepts until it closes.
inline Task<void> serveEcho(std::shared_ptr<Connection> c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c->acceptStream();
    if (!s) co_return;
    spawn(ex, echo(std::move(*s)));
  }
}

// Opens a stream, sends `message`, half-closes and returns the reply.
inline Task<Result<Bytes>> roundTrip(Connection& c, std::string_view message) {
  auto s = co_await c.openStream(Context::background());
  if (!s) co_return s.error();
  if (auto st = co_await writeText(**s, message); !st) co_return st.error();
  if (auto st = co_await (*s)->closeWrite(); !st) co_return st.error();
  co_return co_await readToEnd(**s);
}

}  // namespace p2p::conntest
