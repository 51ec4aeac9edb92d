// The whole connection stack over loopback TCP, our side against our side
// on one io_context thread (so both ends share one core):
//  - streamThroughput: 64 MiB on one Yamux stream over TLS or Noise, the
//    reader counting and discarding; figures in Gbit/s.
//  - dialToFirstEcho: TCP connect, security negotiation and handshake,
//    muxer, then a first stream that echoes four bytes; figures in ms.
//    TLS runs with a certificate per host (as a host keeps one) and with
//    a fresh certificate per connection (the upgrader's fallback).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/net/upgrader/upgrader.h"
#include "p2p/security/tls/host_certificate.h"
#include "p2p/transport/tcp/tcp_transport.h"

using namespace p2p;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kTransfer = size_t(64) << 20;

// Runs the loop until `done` is set (the connections' own tasks keep it
// busy forever otherwise).
void runUntil(asio::io_context& io, const bool& done) {
  while (!done) io.run_one();
}

// A host also remembers the certificates it verified. A template, so that
// a tree without that memory builds this benchmark too, as the baseline.
template <class Config>
void rememberVerified(Config& c) {
  if constexpr (requires { c.verifiedCertificates; })
    c.verifiedCertificates = std::make_shared<typename decltype(c.verifiedCertificates)::element_type>();
}

upgrader::UpgraderConfig configWith(bool hostCertificate, size_t* closed) {
  upgrader::UpgraderConfig c;
  c.identity = *crypto::PrivateKey::generateEd25519();
  if (hostCertificate) {
    c.tlsCertificate = *tls::HostCertificate(c.identity).current();
    rememberVerified(c);
  }
  c.yamux.onClosed = [closed](Connection&) { ++*closed; };
  return c;
}

struct Pair {
  std::shared_ptr<Connection> dialer, listener;
};

Task<Result<Pair>> connect(tcp::TcpListener& listener, const upgrader::UpgraderConfig& dialerConfig,
                           const upgrader::UpgraderConfig& listenerConfig, std::string security) {
  auto ex = co_await asio::this_coro::executor;
  auto [in, out] = co_await (listener.accept() && tcp::dial(Context::background(), listener.addr()));
  if (!in) co_return in.error();
  if (!out) co_return out.error();
  auto [o, i] = co_await (upgrader::upgradeOutbound(ex, std::move(*out), dialerConfig, security,
                                                    listenerConfig.identity.peerId()) &&
                          upgrader::upgradeInbound(ex, std::move(*in), listenerConfig));
  if (!o) co_return o.error();
  if (!i) co_return i.error();
  co_return Pair{*o, *i};
}

Task<Status> sendAll(std::shared_ptr<Connection> c, const Bytes& chunk) {
  auto s = co_await c->openStream(Context::background());
  if (!s) co_return s.error();
  for (size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
    auto st = co_await writeAll(**s, chunk);
    if (!st) co_return st;
  }
  co_return co_await (*s)->closeWrite();
}

Task<Result<size_t>> countAll(std::shared_ptr<Connection> c) {
  auto s = co_await c->acceptStream();
  if (!s) co_return s.error();
  Bytes buf(256 * 1024);
  size_t total = 0;
  for (;;) {
    auto n = co_await (*s)->readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return total;
    total += *n;
  }
}

void streamThroughput(benchmark::State& state, std::string security) {
  asio::io_context io;
  size_t closed = 0;
  auto dialerConfig = configWith(true, &closed), listenerConfig = configWith(true, &closed);
  auto listener = *tcp::TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  std::optional<Result<Pair>> pair;
  asio::co_spawn(io, [&]() -> Task<void> {
    pair = co_await connect(*listener, dialerConfig, listenerConfig, security);
  }, asio::detached);
  while (!pair) io.run_one();
  if (!*pair) {
    state.SkipWithError(pair->error().message.c_str());
    return;
  }
  const Bytes chunk(256 * 1024, 0x5a);
  for (auto _ : state) {
    bool done = false;
    std::string error;
    asio::co_spawn(io, [&]() -> Task<void> {
      auto [sent, got] = co_await (sendAll((*pair)->dialer, chunk) && countAll((*pair)->listener));
      if (!sent) error = sent.error().message;
      else if (!got) error = got.error().message;
      else if (*got != kTransfer) error = "short transfer";
      done = true;
    }, asio::detached);
    runUntil(io, done);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransfer));
  state.counters["Gbit/s"] =
      benchmark::Counter(double(state.iterations()) * double(kTransfer) * 8 / 1e9, benchmark::Counter::kIsRate);
  (*pair)->dialer->close();
  (*pair)->listener->close();
  while (closed < 2) io.run_one();
}
BENCHMARK_CAPTURE(streamThroughput, tls, std::string(upgrader::kTlsProtocol))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(streamThroughput, noise, std::string(upgrader::kNoiseProtocol))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void dialToFirstEcho(benchmark::State& state, std::string security, bool hostCertificate) {
  asio::io_context io;
  size_t closed = 0, opened = 0;
  auto dialerConfig = configWith(hostCertificate, &closed), listenerConfig = configWith(hostCertificate, &closed);
  auto listener = *tcp::TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  for (auto _ : state) {
    bool done = false;
    std::string error;
    std::optional<Pair> pair;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, [&]() -> Task<void> {
      auto p = co_await connect(*listener, dialerConfig, listenerConfig, security);
      if (!p) {
        error = p.error().message;
        done = true;
        co_return;
      }
      pair = *p;
      opened += 2;
      auto echo = [](std::shared_ptr<Connection> c) -> Task<Status> {
        auto s = co_await c->acceptStream();
        if (!s) co_return s.error();
        Bytes b(4);
        if (auto st = co_await readFull(**s, b); !st) co_return st;
        if (auto st = co_await writeAll(**s, b); !st) co_return st;
        co_return co_await (*s)->closeWrite();  // dropping it unclosed would reset it
      };
      auto ask = [](std::shared_ptr<Connection> c) -> Task<Status> {
        auto s = co_await c->openStream(Context::background());
        if (!s) co_return s.error();
        if (auto st = co_await writeAll(**s, asBytes("ping")); !st) co_return st;
        Bytes b(4);
        co_return co_await readFull(**s, b);
      };
      auto [served, asked] = co_await (echo(p->listener) && ask(p->dialer));
      if (!served) error = served.error().message;
      else if (!asked) error = asked.error().message;
      done = true;
    }, asio::detached);
    runUntil(io, done);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    // Tear down outside the measured time, and fully, so iterations do
    // not overlap.
    pair->dialer->close();
    pair->listener->close();
    while (closed < opened) io.run_one();
  }
}
BENCHMARK_CAPTURE(dialToFirstEcho, noise, std::string(upgrader::kNoiseProtocol), true)
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(dialToFirstEcho, tls_host_certificate, std::string(upgrader::kTlsProtocol), true)
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(dialToFirstEcho, tls_certificate_per_connection, std::string(upgrader::kTlsProtocol), false)
    ->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
