#pragma once
// What the relay benchmark's parts share: loopback TCP+Noise hosts, and
// running a loop to one coroutine's end or to the end of standard input.
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/host/basic/host.h"

namespace qiv::bench {

// A context whose streams may run over relayed (limited) connections.
p2p::Context marked();

// A fresh identity, listening on 127.0.0.1 over TCP+Noise.
p2p::host::HostOptions loopbackOptions();

// The host, or the process exits when it cannot be built.
std::shared_ptr<p2p::host::Host> makeHost(boost::asio::io_context& io, p2p::host::HostOptions o = loopbackOptions());

// A relay that lets a circuit run an hour and carry far more than any
// transfer of the benchmark.
p2p::circuitv2::RelayLimits generousRelayLimits();

// Runs the loop until standard input ends (the parent is done with us).
void serveUntilInputEnds(boost::asio::io_context& io);

template <class F>
void runOnLoop(boost::asio::io_context& io, F body) {
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> p2p::Task<void> {
    co_await body();
    done = true;
  }, boost::asio::detached);
  while (!done) io.run_one();
}

}  // namespace qiv::bench
