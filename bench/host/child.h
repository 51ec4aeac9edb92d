#pragma once
// A child process of the benchmark (node, qivpeer) with a pipe on each
// standard stream. A thread keeps reading its output so it never blocks on
// a full pipe, and keeps the lines (bounded). The destructor always stops
// and reaps it: end of input and SIGINT first, SIGKILL by PID after a
// grace time. The child also gets SIGKILL if the benchmark dies first.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/result.h"

namespace qiv::bench {

using Millis = std::chrono::milliseconds;

enum class Output { Stdout, Stderr };

class Child {
 public:
  // `argv[0]` is looked up in PATH when it has no slash.
  static p2p::Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv, const std::string& cwd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The first line of that output (from its start) that `match` accepts,
  // waiting up to `timeout`; nothing if the output ends or time is up.
  std::optional<std::string> waitLine(Output from, const std::function<bool(const std::string&)>& match,
                                      Millis timeout);
  // The last lines of standard error, for failure messages.
  std::string errorTail() const;

  // Waits for the child to exit: its exit status, or nothing on timeout.
  std::optional<int> wait(Millis timeout);

 private:
  static constexpr size_t kMaxLines = 20000;
  static constexpr size_t kMaxLineBytes = 64 * 1024;

  Child() = default;
  void readOutput();
  void append(Output from, const char* data, size_t n);
  void stop();

  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_[2];
  std::string partial_[2];
  bool ended_[2] = {false, false};
  std::thread reader_;
};

}  // namespace qiv::bench
