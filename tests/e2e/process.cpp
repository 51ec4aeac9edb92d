#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace qiv::e2e {
namespace {

std::string errnoText(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// "SigBlk:\t0000000000000002" -> the mask, for one named line of a
// /proc/<pid>/task/<tid>/status file.
std::optional<uint64_t> statusMask(const std::string& statusText, std::string_view name) {
  std::istringstream in(statusText);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      try {
        return std::stoull(line.substr(name.size() + 1), nullptr, 16);
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

// How one thread of the child stands towards the signal: it catches it
// (the disposition is the process's, so every thread shows it), blocks it
// (to take it with sigwait or a signalfd), or sleeps in sigwait right now
// (the kernel unblocks the awaited signals for the duration of that call).
struct SignalStance {
  bool catches = false, blocks = false, waits = false;
};

SignalStance threadStance(const std::string& taskDir, int sig) {
  const uint64_t bit = uint64_t(1) << (sig - 1);
  std::string status = readSmallFile(taskDir + "/status");
  SignalStance st;
  auto caught = statusMask(status, "SigCgt");
  auto blocked = statusMask(status, "SigBlk");
  st.catches = caught && (*caught & bit);
  st.blocks = blocked && (*blocked & bit);
  std::string syscallLine = readSmallFile(taskDir + "/syscall");
  st.waits = syscallLine.rfind(std::to_string(SYS_rt_sigtimedwait) + " ", 0) == 0;
  return st;
}

ExitStatus fromWaitStatus(int ws) {
  if (WIFEXITED(ws)) return ExitStatus::exitedWith(WEXITSTATUS(ws));
  ExitStatus s;
  s.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  return s;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit status " + std::to_string(code);
  const char* name = sigabbrev_np(signal);
  return "killed by signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
}

// --- LineLog -------------------------------------------------------------

void LineLog::append(const char* data, size_t n) {
  std::lock_guard lock(mu_);
  if (text_.size() + n > maxBytes) {
    dropped_ += n;
    return;
  }
  text_.append(data, n);
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') {
      lines_.push_back(std::move(partial_));
      partial_.clear();
    } else {
      partial_ += data[i];
    }
  }
  changed_.notify_all();
}

void LineLog::close() {
  std::lock_guard lock(mu_);
  if (!partial_.empty()) lines_.push_back(std::move(partial_));
  partial_.clear();
  closed_ = true;
  changed_.notify_all();
}

std::vector<std::string> LineLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LineLog::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

bool LineLog::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

uint64_t LineLog::droppedBytes() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::optional<size_t> LineLog::waitFor(const std::function<bool(const std::string&)>& match, Millis timeout,
                                       size_t from) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next)
      if (match(lines_[next])) return next;
    if (closed_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= lines_.size())
      return std::nullopt;
  }
}

bool LineLog::waitClosed(Millis timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

// --- Process -------------------------------------------------------------

p2p::Result<std::unique_ptr<Process>> Process::spawn(const SpawnOptions& options) {
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed (other threads of the
  // test may hold locks).
  std::vector<std::string> argStore;
  argStore.push_back(options.program);
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : options.env)
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
        replaced = true;
    if (!replaced) envStore.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) envStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int errPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {errPipe, outPipe, execPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(execPipe, O_CLOEXEC) != 0) {
    int err = errno;
    closeAll();
    return p2p::fail(errnoText("pipe", err));
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    int err = errno;
    closeAll();
    return p2p::fail(errnoText("open /dev/null", err));
  }
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    closeAll();
    ::close(devNull);
    return p2p::fail(errnoText("fork", err));
  }
  if (pid == 0) {
    // The child. If the test process dies, so does the child (signalled
    // when the spawning thread ends, which for tests is the main thread).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // A fresh signal state: the test runner may have been started with
    // SIGINT ignored (a background job), which exec would pass on.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    auto failChild = [&](int stage) {
      int report[2] = {stage, errno};
      (void)!::write(execPipe[1], report, sizeof report);
      ::_exit(127);
    };
    if (::dup2(devNull, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0) failChild(0);
    if (options.umask) ::umask(*options.umask);
    if (cwd && ::chdir(cwd) != 0) failChild(1);
    if (options.fileLimit) {
      rlimit limit{rlim_t(*options.fileLimit), rlim_t(*options.fileLimit)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) failChild(3);
    }
    ::execve(argv[0], argv.data(), envp.data());
    failChild(2);
  }

  ::close(devNull);
  closeFd(errPipe[1]);
  closeFd(outPipe[1]);
  closeFd(execPipe[1]);
  int report[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(execPipe[0], report, sizeof report);
  } while (got < 0 && errno == EINTR);
  closeFd(execPipe[0]);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    closeAll();
    static constexpr const char* stages[] = {"redirect output", "chdir", "exec", "descriptor limit of"};
    std::string what = std::string(stages[report[0] >= 0 && report[0] < 4 ? report[0] : 2]) + " " +
                       (report[0] == 1 ? options.cwd : options.program);
    return p2p::fail(errnoText(what, report[1]));
  }

  std::unique_ptr<Process> p(new Process);
  p->pid_ = pid;
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  p->pidfd_ = int(::syscall(SYS_pidfd_open, pid, 0));  // -1 is tolerated: waitExit then polls
  p->errFd_ = errPipe[0];
  p->outFd_ = outPipe[0];
  p->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  p->reader_ = std::thread([raw = p.get()] { raw->readOutput(); });
  return p;
}

void Process::readOutput() {
  char buf[4096];
  bool errOpen = true, outOpen = true;
  while (errOpen || outOpen) {
    pollfd fds[3] = {{errOpen ? errFd_ : -1, POLLIN, 0}, {outOpen ? outFd_ : -1, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) break;
    struct Stream {
      pollfd& pfd;
      bool& open;
      LineLog& log;
    };
    for (Stream s : {Stream{fds[0], errOpen, err_}, Stream{fds[1], outOpen, out_}}) {
      if (!s.open || !s.pfd.revents) continue;
      ssize_t n = ::read(s.pfd.fd, buf, sizeof buf);
      if (n > 0) {
        s.log.append(buf, size_t(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        s.open = false;
        s.log.close();
      }
    }
  }
  if (errOpen) err_.close();
  if (outOpen) out_.close();
}

bool Process::reap(bool block) {
  if (status_) return true;
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  status_ = fromWaitStatus(ws);
  return true;
}

std::optional<ExitStatus> Process::exitStatus() {
  reap(false);
  return status_;
}

std::optional<ExitStatus> Process::waitExit(Millis timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  auto left = [&] { return std::chrono::duration_cast<Millis>(deadline - Clock::now()); };
  while (!reap(false)) {
    Millis remaining = left();
    if (remaining.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      ::poll(&pfd, 1, int(std::min<int64_t>(remaining.count(), 1000)));
    } else {
      std::this_thread::sleep_for(Millis(2));
    }
  }
  // The streams close once the child (and anything it passed them to) is
  // gone; wait for them so callers see every line.
  Millis remaining = std::max(left(), Millis(0));
  err_.waitClosed(remaining);
  out_.waitClosed(std::max(left(), Millis(0)));
  return status_;
}

bool Process::handlesSignal(int sig) const {
  const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  // A signal the process does not catch kills it when any thread that
  // does not block it takes it: blocking counts only once every thread
  // blocks it (a new thread starts with everything blocked for a moment,
  // long before the program is ready for the signal).
  bool anyCatches = false, anyWaits = false, allBlock = true, anyThread = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto st = threadStance(dir + "/" + e->d_name, sig);
    anyThread = true;
    anyCatches = anyCatches || st.catches;
    anyWaits = anyWaits || st.waits;
    allBlock = allBlock && st.blocks;
  }
  ::closedir(d);
  return anyCatches || anyWaits || (anyThread && allBlock);
}

p2p::Status Process::signalWhenHandled(int sig, Millis timeout) {
  const std::string name = std::string("SIG") + (sigabbrev_np(sig) ? sigabbrev_np(sig) : std::to_string(sig).c_str());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!handlesSignal(sig)) {
    if (exitStatus()) return p2p::fail("ended before it handled " + name + ": " + status_->describe());
    if (std::chrono::steady_clock::now() >= deadline)
      return p2p::fail("did not start handling " + name + " within " + std::to_string(timeout.count()) + " ms");
    std::this_thread::sleep_for(Millis(2));
  }
  // Not reaped yet, so the PID still names our child (a zombie at worst).
  if (status_ || ::kill(pid_, sig) != 0) return p2p::fail("ended before " + name + " was sent");
  return {};
}

void Process::kill() {
  if (!exitStatus()) ::kill(pid_, SIGKILL);
}

Process::~Process() {
  kill();
  reap(true);
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  closeFd(errFd_);
  closeFd(outFd_);
  closeFd(stopFd_);
  closeFd(pidfd_);
}

// --- ports ---------------------------------------------------------------

p2p::Result<uint16_t> freePort() {
  // Ports already handed out by this process are not handed out again:
  // the kernel may reuse a port once its probe socket is closed.
  static std::mutex mu;
  static std::set<uint16_t> given;
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 64; ++attempt) {
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp < 0) return p2p::fail(errnoText("socket", errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      int err = errno;
      ::close(tcp);
      return p2p::fail(errnoText("bind", err));
    }
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool udpFree = udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (udp >= 0) ::close(udp);
    ::close(tcp);
    uint16_t port = ntohs(a.sin_port);
    if (udpFree && given.insert(port).second) return port;
  }
  return p2p::fail("no port free for both TCP and UDP after 64 attempts");
}

}  // namespace qiv::e2e
