#pragma once
// A fresh directory and a private network per test, and helpers that run
// the qivpeer binary there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "daemon_output.h"
#include "netns.h"
#include "process.h"

namespace qiv::e2e {

namespace fs = std::filesystem;

// What a finished run left behind.
struct RunResult {
  std::optional<ExitStatus> status;  // nothing: it had to be killed
  std::vector<std::string> err;      // standard-error lines
  std::string out;                   // standard output
  std::string failure;               // why the run could not be driven
  uint16_t listenPort = 0;           // the -port put first, 0 if none
};

inline std::ostream& operator<<(std::ostream& os, const ExitStatus& s) { return os << s.describe(); }

inline std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  os << (r.status ? r.status->describe() : "no exit status") << "; -port " << r.listenPort << (r.failure.empty() ? "" : "; " + r.failure)
     << "; stderr:";
  for (const auto& l : r.err) os << "\n  | " << l;
  return os;
}

struct StartOptions {
  // Prepends -port and -bridge on free ports, so parallel tests never meet
  // on the default ports; later flags of a test still win.
  bool freePorts = true;
  std::optional<mode_t> umask;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<uint64_t> fileLimit;  // the daemon's descriptor limit
  std::string program;  // empty: the binary under test (daemonBinary)

  // Exactly the arguments given (for runs that never get to open ports).
  static StartOptions asGiven() {
    StartOptions o;
    o.freePorts = false;
    return o;
  }
  static StartOptions withUmask(std::optional<mode_t> m) {
    StartOptions o;
    o.umask = m;
    return o;
  }
  static StartOptions withEnv(std::string name, std::string value) {
    StartOptions o;
    o.env.emplace_back(std::move(name), std::move(value));
    return o;
  }
};

// The binary built with these tests, unless QIVPEER_E2E_BINARY names
// another one (an installed build, say).
inline std::string daemonBinary() {
  const char* other = std::getenv("QIVPEER_E2E_BINARY");
  return other && *other ? other : QIVPEER_BIN;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "qivpeer-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << "mkdtemp " << templ;
    dir = fs::canonical(templ);
    // The daemon reaches out to its local network (mDNS, the search for a
    // port-mapping gateway), which must never be the machine's: it runs in
    // a network of the test's own.
    if (auto st = enterPrivateNetwork(); !st)
      GTEST_SKIP() << "needs a private network namespace (run as root): " << st.error().message;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Starts qivpeer in the test directory.
  std::unique_ptr<Process> start(std::vector<std::string> args, const StartOptions& o = {}) {
    SpawnOptions s;
    s.program = o.program.empty() ? daemonBinary() : o.program;
    if (o.freePorts) {
      auto p = freePort(), b = freePort();
      if (!p || !b) {
        ADD_FAILURE() << "no free port: " << (p ? b.error().message : p.error().message);
        return nullptr;
      }
      s.args = {"-port=" + std::to_string(*p), "-bridge=" + std::to_string(*b)};
      listenPort_ = *p;
    } else {
      listenPort_ = 0;
    }
    s.args.insert(s.args.end(), args.begin(), args.end());
    s.cwd = dir.string();
    s.env = o.env;
    s.umask = o.umask;
    s.fileLimit = o.fileLimit;
    auto proc = Process::spawn(s);
    if (!proc) {
      ADD_FAILURE() << "spawn " << s.program << ": " << proc.error().message;
      return nullptr;
    }
    return std::move(*proc);
  }

  // The wait for an exit is generous; but once a run of this test has
  // overrun it, the test has failed, and later runs of a table wait
  // briefly so that a broken build fails fast instead of timing out.
  Millis exitWait() const { return overran_ ? Millis(2000) : defaultWait; }

  RunResult finish(Process& p, std::string failure = {}) {
    RunResult r;
    r.status = p.waitExit(exitWait());
    if (!r.status) {
      overran_ = true;
      if (failure.empty()) failure = "did not exit";
    }
    r.err = p.err().lines();
    r.out = p.out().text();
    r.failure = std::move(failure);
    r.listenPort = listenPort_;
    return r;
  }

  // What a run wrote so far, for a failure message: it is stopped first.
  RunResult stopAndFinish(Process& p) {
    p.kill();
    return finish(p, "stopped by the test");
  }

  // For runs expected to end by themselves.
  RunResult runToExit(std::vector<std::string> args, const StartOptions& o = {}) {
    auto p = start(std::move(args), o);
    if (!p) return {{}, {}, {}, "not started"};
    return finish(*p);
  }

  // For runs expected to keep going: once the daemon handles SIGINT it is
  // sent one, and the run ends with its exit status.
  RunResult runAndInterrupt(std::vector<std::string> args, const StartOptions& o = {}) {
    auto p = start(std::move(args), o);
    if (!p) return {{}, {}, {}, "not started"};
    auto st = p->interrupt(exitWait());
    if (!st) {
      overran_ = true;
      p->kill();
    }
    return finish(*p, st ? "" : st.error().message);
  }

  // The -port put first by the last start (0 when none was).
  uint16_t listenPortOfLastStart() const { return listenPort_; }

  // Names in the test directory, for "nothing was created" checks.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir;

 private:
  bool overran_ = false;
  uint16_t listenPort_ = 0;  // of the last start
};

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Written whole under a temporary name, then renamed into place.
inline void writeFile(const fs::path& p, const std::string& content) {
  fs::path tmp = p;
  tmp += ".writing";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.flush()) << "write " << tmp;
  }
  fs::rename(tmp, p);
}

inline const ExitStatus exit0 = ExitStatus::exitedWith(0);
inline const ExitStatus exit1 = ExitStatus::exitedWith(1);
inline const ExitStatus exit2 = ExitStatus::exitedWith(2);

inline const char* const noBootstrapLine = "No bootstrap addresses configured; waiting for incoming peers";

}  // namespace qiv::e2e
