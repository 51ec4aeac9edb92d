#pragma once
// An event loop on a thread of its own, for hosts the benchmark drives
// from its main thread (which meanwhile waits on child processes).
// Coroutines given to run() execute on the loop; the caller blocks for
// their result.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/result.h"
#include "p2p/base/stream.h"

namespace qiv::bench {

class LoopThread {
 public:
  LoopThread();
  // Lets pending work wind down briefly, then stops the loop and joins.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::any_io_executor executor();

  // Runs `body` on the loop and returns its result. Bodies bound their own
  // work with a context deadline; one that still runs after `bound` means
  // the benchmark cannot go on, and it aborts (its children die with it).
  template <class T>
  p2p::Result<T> run(std::function<p2p::Task<p2p::Result<T>>()> body,
                     std::chrono::milliseconds bound = std::chrono::minutes(10)) {
    auto done = std::make_shared<std::promise<p2p::Result<T>>>();
    auto result = done->get_future();
    spawn([body = std::move(body), done]() -> p2p::Task<void> { done->set_value(co_await body()); });
    if (result.wait_for(bound) != std::future_status::ready) hung();
    return result.get();
  }

  // Runs `f` on the loop and waits for it.
  void call(std::function<void()> f);

 private:
  void spawn(std::function<p2p::Task<void>()> f);
  [[noreturn]] static void hung();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::bench
