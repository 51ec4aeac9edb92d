/*
 * Builds the hosts, limits and contexts for the relay benchmark and keeps a relay process serving
 * until its standard input closes.
 */
#include "relay/relay_hosts.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace qiv::bench {

using namespace p2p;

Context marked() { return Context::background().withTimeout(std::chrono::minutes(5)).withLimitedConnection("bench"); }

circuitv2::RelayLimits generousRelayLimits() {
  circuitv2::RelayLimits limits;
  limits.circuitData = 1ull << 40;
  limits.circuitDuration = std::chrono::hours(1);
  return limits;
}

host::HostOptions loopbackOptions() {
  host::HostOptions o;
  o.identity = *crypto::PrivateKey::generateEd25519();
  o.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  o.security = {"/noise"};
  return o;
}

std::shared_ptr<host::Host> makeHost(boost::asio::io_context& io, host::HostOptions o) {
  auto h = host::Host::create(io.get_executor(), std::move(o));
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().message.c_str());
    std::exit(1);
  }
  return *h;
}

void serveUntilInputEnds(boost::asio::io_context& io) {
  // The read blocks, so it has a thread of its own. Its end stops the loop, so a child does not
  // outlive the parent's pipe.
  std::thread([&io] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    io.stop();
  }).detach();
  // Keeps run() from returning whenever the loop has nothing to do.
  auto guard = boost::asio::make_work_guard(io);
  io.run();
}

}  // namespace qiv::bench
