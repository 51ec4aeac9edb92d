#pragma once
// Hosts on loopback inside one io_context, for tests.
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "p2p/host/basic/host.h"
#include "p2p/net/swarm/transport.h"
#include "p2p/transport/memory/memory_transport.h"

namespace p2p::testing {

inline std::shared_ptr<host::Host> makeHost(boost::asio::io_context& io, std::vector<std::string> security = {"/tls/1.0.0", "/noise"}) {
  host::HostOptions o;
  o.identity = *crypto::PrivateKey::generateEd25519();
  o.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  o.security = std::move(security);
  auto h = host::Host::create(io.get_executor(), std::move(o));
  EXPECT_TRUE(h) << (h ? "" : h.error().message);
  return *h;
}

// A host on 127.0.0.1 with options adjusted by `tweak` (Noise only: the
// quicker handshake).
inline std::shared_ptr<host::Host> makeHostWith(boost::asio::io_context& io,
                                                const std::function<void(host::HostOptions&)>& tweak) {
  host::HostOptions o;
  o.identity = *crypto::PrivateKey::generateEd25519();
  o.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  o.security = {"/noise"};
  tweak(o);
  auto h = host::Host::create(io.get_executor(), std::move(o));
  EXPECT_TRUE(h) << (h ? "" : h.error().message);
  return h ? *h : nullptr;
}

inline PeerInfo infoOf(const host::Host& h) { return {h.id(), h.listenAddrs()}; }

// A host that also speaks the in-memory transport of `net`, listening on
// /memory/<name> (besides what `tweak` sets, e.g. TCP). With `limits`,
// every connection over that transport is limited, as through a relay.
inline std::shared_ptr<host::Host> makeMemoryHost(boost::asio::io_context& io, std::shared_ptr<memory::MemoryNetwork> net,
                                                  const std::string& name,
                                                  std::optional<ConnectionLimits> limits = std::nullopt,
                                                  std::vector<std::string> otherListenAddrs = {}) {
  host::HostOptions o;
  o.identity = *crypto::PrivateKey::generateEd25519();
  o.listenAddrs = {*Multiaddr::parse("/memory/" + name)};
  for (auto& a : otherListenAddrs) o.listenAddrs.push_back(*Multiaddr::parse(a));
  o.security = {"/noise"};
  // No hole punching here: a direct connection never comes by itself.
  o.directConnectionWait = std::chrono::milliseconds(300);
  o.extraTransports = [&io, net, limits](const transports::StreamTransportOptions& base) {
    return std::vector<std::shared_ptr<swarm::Transport>>{
        memory::makeMemoryTransport(io.get_executor(), {net, limits}, base)};
  };
  auto h = host::Host::create(io.get_executor(), std::move(o));
  EXPECT_TRUE(h) << (h ? "" : h.error().message);
  return h ? *h : nullptr;
}

// The same with the options adjusted by `tweak`; `bare` leaves out the
// standard services (identify, ping, hole punching).
inline std::shared_ptr<host::Host> makeMemoryHostWith(boost::asio::io_context& io,
                                                      std::shared_ptr<memory::MemoryNetwork> net,
                                                      const std::string& name, std::optional<ConnectionLimits> limits,
                                                      const std::function<void(host::HostOptions&)>& tweak,
                                                      bool bare = false) {
  host::HostOptions o;
  o.identity = *crypto::PrivateKey::generateEd25519();
  o.listenAddrs = {*Multiaddr::parse("/memory/" + name)};
  o.security = {"/noise"};
  o.extraTransports = [&io, net, limits](const transports::StreamTransportOptions& base) {
    return std::vector<std::shared_ptr<swarm::Transport>>{
        memory::makeMemoryTransport(io.get_executor(), {net, limits}, base)};
  };
  tweak(o);
  auto h = bare ? host::Host::createBare(io.get_executor(), std::move(o)) : host::Host::create(io.get_executor(), std::move(o));
  EXPECT_TRUE(h) << (h ? "" : h.error().message);
  return h ? *h : nullptr;
}

inline PeerId randomPeerId() { return crypto::PrivateKey::generateEd25519()->peerId(); }

// Runs `body` as a coroutine and the loop until it ends (or a guard time
// passes, which fails the test instead of hanging it).
template <class F>
void runTest(boost::asio::io_context& io, F body, std::chrono::seconds guard = std::chrono::seconds(60)) {
  bool finished = false;
  boost::asio::co_spawn(io, [&]() -> Task<void> {
    co_await body();
    finished = true;
    io.stop();
  }, boost::asio::detached);
  io.run_for(guard);
  EXPECT_TRUE(finished) << "test coroutine did not finish";
}

inline Task<void> sleepFor(Clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Lets the loop run until `cond()` holds. The limit only keeps a broken
// host from hanging the test; nothing is asserted about how long it took.
template <class F>
Task<bool> eventually(F cond, Clock::duration limit = std::chrono::seconds(20)) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) co_return false;
    co_await sleepFor(std::chrono::milliseconds(5));
  }
  co_return true;
}

// Echoes until the peer closes its side.
inline Task<void> echoStream(std::shared_ptr<Stream> s) {
  Bytes buf(4096);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n || *n == 0) break;
    if (!co_await writeAll(*s, BytesView(buf).first(*n))) break;
  }
  (void)co_await s->close();
}

// Everything the stream delivers until end of stream.
inline Task<Result<std::string>> readToEnd(Stream& s) {
  std::string out;
  Bytes buf(4096);
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// Sends `text`, ends our side and returns the whole answer.
inline Task<Result<std::string>> roundTrip(Stream& s, std::string text) {
  if (auto st = co_await writeAll(s, asBytes(text)); !st) co_return st.error();
  if (auto st = co_await s.closeWrite(); !st) co_return st.error();
  co_return co_await readToEnd(s);
}

}  // namespace p2p::testing
