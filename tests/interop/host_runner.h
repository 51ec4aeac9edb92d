#pragma once
// Our host on an event loop thread of its own, so a test can wait on the
// js peer (blocking) while the host keeps serving it. Host calls are
// carried over to the loop's thread; the test waits for their outcome.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "child_process.h"
#include "p2p/host/basic/host.h"

namespace qiv::interop {

// Bounds for waiting on our host (see js_peer.h for why they are large).
inline constexpr Millis kHostWait{90'000};
// Given to host operations as their context's timeout; shorter than
// kHostWait, so an operation ends by itself before the test stops waiting.
inline constexpr std::chrono::seconds kOpTimeout{60};

// Options for a test host: a fresh Ed25519 identity, one loopback listener.
p2p::host::HostOptions hostOptions(std::vector<std::string> security = {"/tls/1.0.0", "/noise"});

class HostRunner {
 public:
  static p2p::Result<std::unique_ptr<HostRunner>> start(p2p::host::HostOptions options);
  ~HostRunner();
  HostRunner(const HostRunner&) = delete;
  HostRunner& operator=(const HostRunner&) = delete;

  // Runs `f` on the loop thread and returns what it returns.
  template <class F>
  auto call(F f) -> std::invoke_result_t<F, p2p::host::Host&> {
    using R = std::invoke_result_t<F, p2p::host::Host&>;
    std::packaged_task<R()> task([this, &f] { return f(*host_); });
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // Runs the coroutine `body` on the loop thread and waits for its result.
  // A body that has not finished within `bound` is a hang: the host is
  // closed so it ends, and the call fails.
  template <class T>
  p2p::Result<T> run(std::function<p2p::Task<p2p::Result<T>>(p2p::host::Host&)> body, Millis bound = kHostWait) {
    auto done = std::make_shared<std::promise<p2p::Result<T>>>();
    auto result = done->get_future();
    spawn([this, body = std::move(body), done]() -> p2p::Task<void> {
      auto r = co_await body(*host_);
      done->set_value(std::move(r));
    });
    if (result.wait_for(bound) == std::future_status::ready) return result.get();
    // Closing the host fails whatever the body waits for.
    post([this] { host_->close(); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) hung();
    return p2p::fail("host operation did not finish in " + std::to_string(bound.count()) + " ms");
  }

  // Shorthands, each a call() on the loop thread.
  p2p::PeerId id();
  std::vector<p2p::Multiaddr> listenAddrs();
  std::vector<p2p::Multiaddr> addrs();
  std::vector<p2p::ConnectionInfo> connections();
  // The first listen address with /p2p/<our id>, for a js dialer.
  std::string dialTarget();
  void setHandler(const std::string& protocol, p2p::host::StreamHandler handler);
  void removeHandler(const std::string& protocol);
  // The peer store is safe to use from any thread.
  p2p::peerstore::PeerStore& peerStore();

  // Polls `cond` on the loop thread until it holds or `bound` passes.
  bool waitUntil(const std::function<bool(p2p::host::Host&)>& cond, Millis bound = kHostWait);

 private:
  HostRunner() = default;
  void post(std::function<void()> f);
  void spawn(std::function<p2p::Task<void>()> f);
  // A body that outlives even a closed host would use the test's state
  // after the test ends: stop the whole run.
  [[noreturn]] static void hung();

  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::shared_ptr<p2p::host::Host> host_;
};

}  // namespace qiv::interop
