/*
 * Runs a host on an io_context with its own thread and lets a blocking test thread use it.
 * Requests are posted to the loop, and the caller waits on a future or polls for the outcome. The
 * host is closed and released on the loop thread too, before the loop is stopped and joined.
 */
#include "host_runner.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace qiv::interop {

namespace asio = boost::asio;
using namespace p2p;

host::HostOptions hostOptions(std::vector<std::string> security) {
  host::HostOptions o;
  o.identity = *crypto::PrivateKey::generateEd25519();
  // Port 0 lets the system pick a free port, so hosts running side by side do not clash;
  // listenAddrs tells which one it was.
  o.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  o.security = std::move(security);
  return o;
}

struct HostRunner::Loop {
  asio::io_context io;
  // Without this guard, io.run() would return as soon as the host had nothing pending.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread;
  std::atomic<bool> ended{false};
};

Result<std::unique_ptr<HostRunner>> HostRunner::start(host::HostOptions options) {
  std::unique_ptr<HostRunner> r(new HostRunner());
  r->loop_ = std::make_unique<Loop>();
  // Created before the loop runs, so nothing else touches it meanwhile.
  auto h = host::Host::create(r->loop_->io.get_executor(), std::move(options));
  if (!h) return h.error();
  r->host_ = std::move(*h);
  r->loop_->thread = std::thread([loop = r->loop_.get()] {
    loop->io.run();
    loop->ended = true;
  });
  return r;
}

HostRunner::~HostRunner() {
  if (!loop_) return;
  post([this] {
    host_->close();
    host_.reset();
  });
  // With the guard gone, run() returns once the remaining work is done. The wait below lasts at
  // most 500 times 10 ms, about 5 seconds.
  loop_->guard.reset();
  // Closed connections wind down by themselves; what is still pending
  // after a while is dropped with the loop.
  for (int i = 0; i < 500 && !loop_->ended; ++i) std::this_thread::sleep_for(Millis(10));
  loop_->io.stop();
  loop_->thread.join();
}

// asio::post does not run f inside the call, so using call() on the loop thread would block that
// thread on a task it has yet to run.
void HostRunner::post(std::function<void()> f) { asio::post(loop_->io, std::move(f)); }

void HostRunner::spawn(std::function<Task<void>()> f) {
  asio::co_spawn(loop_->io, std::move(f), [](std::exception_ptr e) {
    // Rethrown out of io.run(), where the thread's function does not catch it, so an escaped
    // exception ends the process.
    if (e) std::rethrow_exception(e);
  });
}

void HostRunner::hung() {
  std::fprintf(stderr, "interop: a host operation did not end after the host closed\n");
  std::abort();
}

PeerId HostRunner::id() {
  return call([](host::Host& h) { return h.id(); });
}

std::vector<Multiaddr> HostRunner::listenAddrs() {
  return call([](host::Host& h) { return h.listenAddrs(); });
}

std::vector<Multiaddr> HostRunner::addrs() {
  return call([](host::Host& h) { return h.addrs(); });
}

std::vector<ConnectionInfo> HostRunner::connections() {
  return call([](host::Host& h) { return h.connections(); });
}

std::string HostRunner::dialTarget() {
  // at(0) throws when there is no listen address, and call()'s future passes the exception to the
  // test.
  return call([](host::Host& h) { return h.listenAddrs().at(0).toString() + "/p2p/" + h.id().toBase58(); });
}

void HostRunner::setHandler(const std::string& protocol, host::StreamHandler handler) {
  // Capturing by reference works because call() returns only after the lambda has run.
  call([&](host::Host& h) { h.setStreamHandler(protocol, std::move(handler)); });
}

void HostRunner::removeHandler(const std::string& protocol) {
  call([&](host::Host& h) { h.removeStreamHandler(protocol); });
}

peerstore::PeerStore& HostRunner::peerStore() { return host_->peerStore(); }

bool HostRunner::waitUntil(const std::function<bool(host::Host&)>& cond, Millis bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The condition runs at least once, even with a zero bound. It holds up the loop while it
    // runs, so it must not block.
    if (call([&](host::Host& h) { return cond(h); })) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(20));
  }
}

}  // namespace qiv::interop
