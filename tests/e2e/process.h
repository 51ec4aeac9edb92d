#pragma once
// A child process under test: started with its own arguments, working
// directory and environment, its standard error (and output) captured line
// by line, and always killed and reaped by the destructor, so no process
// outlives the test that started it.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/base/result.h"

namespace qiv::e2e {

using Millis = std::chrono::milliseconds;

// Generous defaults: the binary under test may run under sanitizers on a
// busy machine. They bound how long a broken test hangs; they measure
// nothing.
inline constexpr Millis defaultWait{30'000};

struct SpawnOptions {
  std::string program;
  std::vector<std::string> args;  // without the program name
  std::string cwd;                // empty: the current directory
  // Added to (or replacing entries of) the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<mode_t> umask;
  // The child's descriptor limit (soft and hard alike).
  std::optional<uint64_t> fileLimit;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise killed by `signal`
  int code = 0;
  int signal = 0;

  static ExitStatus exitedWith(int code) { return {true, code, 0}; }
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Lines of one output stream, shared by the reader thread and the test.
class LineLog {
 public:
  // Captured bytes beyond this are dropped (and counted) so a runaway child
  // cannot exhaust the test's memory.
  static constexpr size_t maxBytes = 4u << 20;

  void append(const char* data, size_t n);
  void close();  // the stream ended

  std::vector<std::string> lines() const;
  std::string text() const;  // everything captured, as written
  bool closed() const;
  uint64_t droppedBytes() const;

  // Waits until a line at index `from` or later satisfies `match`; returns
  // its index, or nothing when the stream ends or `timeout` passes first.
  std::optional<size_t> waitFor(const std::function<bool(const std::string&)>& match, Millis timeout,
                                size_t from = 0) const;
  // Waits until the stream ends; false on timeout.
  bool waitClosed(Millis timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string text_;
  std::vector<std::string> lines_;  // complete lines, without "\n"
  std::string partial_;             // an unterminated tail
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

class Process {
 public:
  static p2p::Result<std::unique_ptr<Process>> spawn(const SpawnOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const LineLog& err() const { return err_; }
  const LineLog& out() const { return out_; }

  // Waits for a standard-error line satisfying `match` (see LineLog::waitFor).
  std::optional<size_t> waitForLine(const std::function<bool(const std::string&)>& match,
                                    Millis timeout = defaultWait, size_t from = 0) const {
    return err_.waitFor(match, timeout, from);
  }

  // True once the child handles the signal: it catches it, every thread
  // blocks it, or some thread sleeps in sigwait. A SIGINT sent earlier
  // would simply kill it.
  bool handlesSignal(int sig) const;
  bool handlesInterrupt() const { return handlesSignal(SIGINT); }
  // Waits until the child handles the signal, then sends it. Fails with
  // the reason (exited first, timeout) otherwise.
  p2p::Status signalWhenHandled(int sig, Millis timeout = defaultWait);
  p2p::Status interrupt(Millis timeout = defaultWait) { return signalWhenHandled(SIGINT, timeout); }

  // Waits for the child to end and its output streams to close; nothing on
  // timeout (the child is then still running).
  std::optional<ExitStatus> waitExit(Millis timeout = defaultWait);
  // The status once known, without waiting.
  std::optional<ExitStatus> exitStatus();

  void kill();  // SIGKILL, by PID, if still unreaped

 private:
  Process() = default;
  void readOutput();
  bool reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  int stopFd_ = -1;  // eventfd that ends the reader thread early
  std::optional<ExitStatus> status_;
  LineLog err_;
  LineLog out_;
  std::thread reader_;
};

// A port free for both TCP and UDP on every IPv4 address at the time of
// the call (the kernel picks it, so parallel tests rarely collide).
p2p::Result<uint16_t> freePort();

}  // namespace qiv::e2e
