#pragma once
// A child process for the interop tests: started with a pipe on each of
// its standard streams, its output collected line by line by a thread of
// its own, and always stopped and reaped by the destructor (end of input
// first, then SIGKILL by PID), so no child outlives its test.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/result.h"

namespace qiv::interop {

using Millis = std::chrono::milliseconds;

struct ChildOptions {
  std::string program;  // looked up in PATH when it has no slash
  std::vector<std::string> args;  // without the program name
  std::string cwd;  // empty: the current directory
};

// Lines of one output stream. Bounded: past kMaxLines lines or kMaxBytes
// bytes the rest is counted and dropped, so a runaway child cannot exhaust
// the test's memory.
class LineBuffer {
 public:
  static constexpr size_t kMaxLines = 20000;
  static constexpr size_t kMaxBytes = 8u << 20;

  void append(const char* data, size_t n);
  void close();

  // The line at `index`, waiting up to `timeout` for it; nothing when the
  // stream ends first or the time is up.
  std::optional<std::string> lineAt(size_t index, Millis timeout) const;
  std::vector<std::string> lines() const;
  bool closed() const;
  size_t droppedBytes() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
  bool closed_ = false;
};

class ChildProcess {
 public:
  static p2p::Result<std::unique_ptr<ChildProcess>> spawn(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Standard output line `index` (from 0), waiting up to `timeout` for it;
  // nothing when output ends first or the time is up.
  std::optional<std::string> outputLine(size_t index, Millis timeout) const { return out_.lineAt(index, timeout); }
  std::vector<std::string> outputLines() const { return out_.lines(); }
  // The end of standard error, for failure messages.
  std::string errorTail(size_t maxBytes = 4096) const;

  // Ends the child's standard input (the js peer stops on that).
  void closeInput();
  // Writes to the child's standard input (commands, for scripts that take
  // them); false once the input is closed or the child is gone.
  bool writeInput(const std::string& text);
  // Waits for the child to end: its exit code, or 128 + the signal that
  // killed it; nothing on timeout (the child is still running then).
  std::optional<int> waitExit(Millis timeout);
  void kill();  // SIGKILL by PID unless already reaped

 private:
  ChildProcess() = default;
  void readOutput();
  bool reap(bool block);

  pid_t pid_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int wakeFd_ = -1;  // written to end the reader thread early
  int wakeReadFd_ = -1;  // the reader thread's end of it
  std::optional<int> exitCode_;
  LineBuffer out_;
  LineBuffer err_;
  std::thread reader_;
};

}  // namespace qiv::interop
