#pragma once
// Hosts on loopback inside one io_context, for tests.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/host/basic/host.h"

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

inline PeerInfo infoOf(const host::Host& h) { return {h.id(), h.listenAddrs()}; }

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

}  // namespace p2p::testing
