/*
 * Starts a program with pipes on its standard streams and moves its output into two line buffers
 * on a separate thread, while the owner writes input, waits for lines and collects the exit code.
 * The reader thread starts once the descriptors are in place, and it alone reads and closes the
 * two output ends. Both threads share the buffers, each guarded by its own mutex. The exit code
 * and the input end have no lock, so the calls that touch them belong on one thread.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qiv::interop {
namespace {

// How long a child gets to stop by itself once its input ends.
constexpr Millis kGraceOnStop{5000};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

p2p::Error systemError(const std::string& what, int err) {
  return p2p::Error(what + ": " + std::strerror(err));
}

}  // namespace

// --- LineBuffer ------------------------------------------------------------

void LineBuffer::append(const char* data, size_t n) {
  std::lock_guard lock(mu_);
  size_t room = bytes_ < kMaxBytes ? kMaxBytes - bytes_ : 0;
  // Input over the byte limit is cut before it is split into lines: with room for 10 bytes and n =
  // 25, take is 10 and dropped_ grows by 15.
  size_t take = std::min(n, room);
  dropped_ += n - take;
  bytes_ += take;
  for (size_t i = 0; i < take; ++i) {
    // A line may arrive in pieces: "ab\ncd" stores "ab" and leaves "cd" in partial_, and a later
    // "e\n" completes it as "cde".
    if (data[i] != '\n') {
      partial_.push_back(data[i]);
      continue;
    }
    if (lines_.size() < kMaxLines) lines_.push_back(std::move(partial_));
    else dropped_ += partial_.size() + 1;
    // A moved-from string has an unspecified value, so it is emptied before the next line builds
    // on it.
    partial_.clear();
  }
  changed_.notify_all();
}

void LineBuffer::close() {
  std::lock_guard lock(mu_);
  // Output may end without a newline; what came last still counts as a line.
  if (!partial_.empty() && lines_.size() < kMaxLines) lines_.push_back(std::move(partial_));
  partial_.clear();
  closed_ = true;
  changed_.notify_all();
}

std::optional<std::string> LineBuffer::lineAt(size_t index, Millis timeout) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return index < lines_.size() || closed_; });
  // Tested again after the wait, so a stored line is returned even when the stream has closed.
  if (index < lines_.size()) return lines_[index];
  return std::nullopt;
}

std::vector<std::string> LineBuffer::lines() const {
  std::lock_guard lock(mu_);
  auto out = lines_;
  // The unfinished line is shown too, so the last entry may be longer in a later call.
  if (!partial_.empty()) out.push_back(partial_);
  return out;
}

bool LineBuffer::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t LineBuffer::droppedBytes() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// --- ChildProcess ------------------------------------------------------------

p2p::Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ChildOptions& options) {
  // Close-on-exec everywhere: a pipe end inherited by a sibling child would
  // keep that child's input open after we close it.
  int in[2], out[2], err[2], wake[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return systemError("pipe", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    return systemError("pipe", e);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return systemError("pipe", e);
  }
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    return systemError("pipe", e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies dup2 makes are not close-on-exec, so the child keeps these three while the original
  // pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, options.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends: while it held out[1] or err[1], the reader would not
  // see the end of that stream.
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0], wake[0], wake[1]}) ::close(fd);
    return systemError("cannot start " + options.program, rc);
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->inFd_ = in[1];
  child->outFd_ = out[0];
  child->errFd_ = err[0];
  child->wakeFd_ = wake[1];
  child->wakeReadFd_ = wake[0];
  child->reader_ = std::thread([c = child.get()] { c->readOutput(); });
  return child;
}

ChildProcess::~ChildProcess() {
  closeInput();
  if (!waitExit(kGraceOnStop)) {
    kill();
    (void)waitExit(kGraceOnStop);
  }
  // A process started by the child may still hold the output pipes open, so their end may not
  // come; this byte wakes poll and ends the reader.
  if (wakeFd_ >= 0) {
    char b = 0;
    (void)!::write(wakeFd_, &b, 1);
  }
  if (reader_.joinable()) reader_.join();
  // Both ends stay open until the reader is gone: a write to a pipe whose
  // reader closed would raise SIGPIPE.
  closeFd(wakeFd_);
  closeFd(wakeReadFd_);
}

void ChildProcess::readOutput() {
  char buf[65536];
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    // poll ignores negative descriptors, so a stream that has ended is left out instead of
    // reporting its hang-up again and again.
    pollfd fds[3] = {{outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}, {wakeReadFd_, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up leads to a read as well: data left in the pipe comes out first, then a result of
      // 0 marks the end.
      if (!fds[i].revents) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      auto& sink = i == 0 ? out_ : err_;
      if (got > 0) {
        sink.append(buf, size_t(got));
        continue;
      }
      (i == 0 ? outOpen : errOpen) = false;
    }
  }
  // Wakes callers waiting in lineAt, who would otherwise sit out their whole timeout.
  out_.close();
  err_.close();
  closeFd(outFd_);
  closeFd(errFd_);
}

std::string ChildProcess::errorTail(size_t maxBytes) const {
  std::string all;
  for (auto& l : err_.lines()) all += l + "\n";
  // With maxBytes 4096, 5000 bytes become "..." and the last 4096, so the result can be three
  // characters over the limit.
  if (all.size() > maxBytes) all = "..." + all.substr(all.size() - maxBytes);
  return all;
}

void ChildProcess::closeInput() { closeFd(inFd_); }

bool ChildProcess::writeInput(const std::string& text) {
  // A child that died leaves a pipe without a reader: the write must fail,
  // not end the test process.
  static const bool ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
  size_t done = 0;
  while (done < text.size()) {
    if (inFd_ < 0) return false;
    // A pipe may accept part of the text; done marks where the next write goes on.
    auto n = ::write(inFd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool ChildProcess::reap(bool block) {
  // A child can be reaped once, so later calls answer from the stored code.
  if (exitCode_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // A child killed by SIGKILL, signal 9, gives 137.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> ChildProcess::waitExit(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The child is checked before the deadline, so a zero timeout still makes one attempt.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(10));
  }
  return exitCode_;
}

void ChildProcess::kill() {
  // After reaping, the PID may belong to another process. The signal does not reap, so waitExit
  // must follow to get the code.
  if (!exitCode_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace qiv::interop
