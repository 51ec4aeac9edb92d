/*
 * Runs a single-threaded io_context on its own thread: the constructor starts it, call() and
 * spawn() hand it work from other threads, and the destructor ends it.
 */
#include "loop_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace qiv::bench {

namespace asio = boost::asio;

struct LoopThread::Impl {
  asio::io_context io{1};
  // Without the guard, run() would return as soon as the loop had no work.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::atomic<bool> ended{false};
  std::thread thread;
};

LoopThread::LoopThread() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([i = impl_.get()] {
    i->io.run();
    i->ended = true;
  });
}

LoopThread::~LoopThread() {
  // run() now ends when the work runs out, or at stop() after about 2 s (200 × 10 ms).
  impl_->guard.reset();
  for (int k = 0; k < 200 && !impl_->ended; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->io.stop();
  impl_->thread.join();
}

asio::any_io_executor LoopThread::executor() { return impl_->io.get_executor(); }

void LoopThread::call(std::function<void()> f) {
  std::promise<void> done;
  // Capturing by reference works because call() waits below. On the loop's own thread that wait
  // would never end.
  asio::post(impl_->io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

void LoopThread::spawn(std::function<p2p::Task<void>()> f) {
  asio::co_spawn(impl_->io, std::move(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

void LoopThread::hung() {
  std::fprintf(stderr, "host_bench: an operation on a host loop did not end in time\n");
  std::abort();
}

}  // namespace qiv::bench
