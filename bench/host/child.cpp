#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qiv::bench {
namespace {

// How long a child gets to stop by itself before it is killed.
constexpr Millis kGraceOnStop{5000};

p2p::Error systemError(const std::string& what) { return p2p::Error(what + ": " + std::strerror(errno)); }

// The program's full path: as given when it has a slash, else the first
// executable of that name in PATH.
std::optional<std::string> locate(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

p2p::Result<std::unique_ptr<Child>> Child::spawn(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty()) return p2p::fail("no program to start");
  auto program = locate(argv[0]);
  if (!program) return p2p::fail(argv[0] + " not found in PATH");
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed (other threads run).
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return systemError("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return systemError("pipe");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return systemError("pipe");
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    return systemError("fork");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the benchmark is already gone
    ::dup2(in[0], 0), ::dup2(out[1], 1), ::dup2(err[1], 2);
    // No socket or file of the benchmark leaks into the child.
    ::close_range(3, ~0u, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(program->c_str(), args.data());
    ::_exit(127);
  }
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->inFd_ = in[1];
  c->outFd_ = out[0];
  c->errFd_ = err[0];
  c->reader_ = std::thread([p = c.get()] { p->readOutput(); });
  return c;
}

Child::~Child() {
  stop();
  if (reader_.joinable()) reader_.join();
  closeFd(outFd_);
  closeFd(errFd_);
}

void Child::readOutput() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  char buf[16 * 1024];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Stop when both ends are done, or when the child is reaped and its
      // pipes are quiet (a grandchild could hold them open).
      if (ended_[0] && ended_[1]) return;
    }
    int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) {
      std::lock_guard lock(mu_);
      if (reaped_) return;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        append(Output(i), buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (!partial_[i].empty() && lines_[i].size() < kMaxLines) lines_[i].push_back(std::move(partial_[i]));
      ended_[i] = true;
      fds[i].fd = -1;
      changed_.notify_all();
    }
  }
}

void Child::append(Output from, const char* data, size_t n) {
  std::lock_guard lock(mu_);
  auto& partial = partial_[int(from)];
  auto& lines = lines_[int(from)];
  for (size_t k = 0; k < n; ++k) {
    if (data[k] != '\n') {
      if (partial.size() < kMaxLineBytes) partial.push_back(data[k]);
      continue;
    }
    // Past the bound later lines are dropped; the benchmark looks only at
    // the first ones.
    if (lines.size() < kMaxLines) lines.push_back(std::move(partial));
    partial.clear();
  }
  changed_.notify_all();
}

std::optional<std::string> Child::waitLine(Output from, const std::function<bool(const std::string&)>& match,
                                           Millis timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  size_t seen = 0;
  auto& lines = lines_[int(from)];
  for (;;) {
    for (; seen < lines.size(); ++seen)
      if (match(lines[seen])) return lines[seen];
    if (ended_[int(from)]) return std::nullopt;
    if (changed_.wait_until(lock, until) == std::cv_status::timeout && seen == lines.size()) return std::nullopt;
  }
}

std::string Child::errorTail() const {
  std::lock_guard lock(mu_);
  std::string out;
  auto& lines = lines_[int(Output::Stderr)];
  for (size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

std::optional<int> Child::wait(Millis timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (reaped_) return status_;
    }
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      std::lock_guard lock(mu_);
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(Millis(10));
  }
}

void Child::stop() {
  if (pid_ <= 0) return;
  closeFd(inFd_);  // the js peer stops at the end of its input
  if (wait(Millis(1000))) return;
  ::kill(pid_, SIGINT);  // qivpeer stops on an interrupt
  if (wait(kGraceOnStop)) return;
  ::kill(pid_, SIGKILL);
  (void)wait(Millis(60'000));
}

}  // namespace qiv::bench
