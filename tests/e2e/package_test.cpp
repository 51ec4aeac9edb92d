// The Debian package and its systemd unit as an operator gets them: the
// unit passes systemd's own checks and keeps its hardening, the package
// holds exactly the expected files with their control data, and the
// binary unpacked from it serves the bridge and stops cleanly on the
// unit's stop signal. scripts/test.sh builds the package from an
// optimised build and names it in QIVPEER_PACKAGE; without it the package
// tests are skipped, and the unit of the source tree is still checked.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "service_unit.h"
#include "startup_fixture.h"

namespace qiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr NodePorts packagedPorts{20201, 20202};

// A program on PATH, or empty.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    fs::path candidate = fs::path(dirs.substr(from, to - from)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    from = to + 1;
  }
  return {};
}

struct ToolRun {
  std::optional<ExitStatus> status;
  std::string out;
  std::vector<std::string> err;
  std::string describe() const {
    std::string s = (status ? status->describe() : "did not finish") + "; stdout:\n" + out + "stderr:";
    for (const auto& l : err) s += "\n  | " + l;
    return s;
  }
};

ToolRun runTool(const std::string& program, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnOptions s;
  s.program = program;
  s.args = std::move(args);
  s.env = std::move(env);
  auto p = Process::spawn(s);
  if (!p) return {std::nullopt, "", {"spawn: " + p.error().message}};
  ToolRun r;
  r.status = (*p)->waitExit(Millis(120'000));
  r.out = (*p)->out().text();
  r.err = (*p)->err().lines();
  return r;
}

// The package scripts/test.sh built, or empty.
std::string packagePath() {
  const char* p = std::getenv("QIVPEER_PACKAGE");
  return p ? p : "";
}

// A copy of the unit that starts `binary` instead of /usr/bin/qivpeer, so
// systemd's check that the command exists looks at a file of this test.
fs::path unitStarting(const fs::path& unit, const std::string& binary, const fs::path& dir) {
  std::ifstream in(unit);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  const std::string installed = "/usr/bin/qivpeer";
  for (auto at = text.find(installed); at != std::string::npos; at = text.find(installed, at + binary.size()))
    text.replace(at, installed.size(), binary);
  fs::create_directories(dir);
  fs::path copy = dir / unit.filename();
  std::ofstream(copy) << text;
  return copy;
}

class ServiceUnit : public DaemonTest {};

// Exposure as systemd-analyze rates it (0 best, 10 worst); the unit is at
// 1.1 today. Above this bound a setting was lost or weakened.
constexpr double exposureBound = 1.3;

TEST_F(ServiceUnit, SystemdAcceptsItAndItStaysHardened) {
  const std::string analyze = findProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup.sh installs systemd)";
  if (auto v = runTool(analyze, {"--version"}); v.status != exit0)
    GTEST_SKIP() << "systemd-analyze cannot run here: " << v.describe();

  struct Case {
    std::string why;
    fs::path unit;
    std::string binary;
    fs::path manDir;  // empty: no man page to look for
  };
  std::vector<Case> cases;
  {
    // The man page of this build, where man(1) looks for it.
    fs::path manDir = dir / "man";
    if (fs::exists(QIVPEER_MAN_PAGE)) {
      fs::create_directories(manDir / "man1");
      fs::copy_file(QIVPEER_MAN_PAGE, manDir / "man1" / "qivpeer.1.gz");
    } else {
      manDir.clear();
    }
    cases.push_back({"the source tree's unit", QIV_SOURCE_DIR "/packaging/qivpeer.service", daemonBinary(), manDir});
  }
  if (!packagePath().empty()) {
    const fs::path root = dir / "root";
    auto x = runTool(findProgram("dpkg-deb"), {"-x", packagePath(), root.string()});
    ASSERT_EQ(x.status, exit0) << x.describe();
    cases.push_back({"the packaged unit", root / "lib/systemd/system/qivpeer.service",
                     (root / "usr/bin/qivpeer").string(), root / "usr/share/man"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path unit = unitStarting(c.unit, c.binary, dir / ("checked-" + std::to_string(&c - cases.data())));
    std::vector<std::string> args = {"verify"};
    std::vector<std::pair<std::string, std::string>> env;
    if (c.manDir.empty())
      args.push_back("--man=no");
    else
      env.emplace_back("MANPATH", c.manDir.string());
    args.push_back(unit.string());
    ToolRun verify = runTool(analyze, args, env);
    EXPECT_EQ(verify.status, exit0) << verify.describe();
    EXPECT_THAT(verify.err, IsEmpty()) << "every complaint counts, warnings too: " << verify.describe();

    ToolRun security = runTool(analyze, {"security", "--offline=true", unit.string()});
    // "-> Overall exposure level for qivpeer.service: 1.3 OK"
    std::string all = security.out;
    for (const auto& l : security.err) all += l + "\n";
    const std::string label = "Overall exposure level for qivpeer.service: ";
    const auto at = all.find(label);
    ASSERT_NE(at, std::string::npos) << security.describe();
    const std::string figure = all.substr(at + label.size(), all.find(' ', at + label.size()) - at - label.size());
    std::cout << "[ figure   ] " << c.why << ": systemd-analyze security exposure " << figure << "\n";
    EXPECT_LE(std::stod(figure), exposureBound) << security.describe();
  }
}

class PackageContents : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (packagePath().empty()) GTEST_SKIP() << "no package: scripts/test.sh builds one and sets QIVPEER_PACKAGE";
    dpkgDeb = findProgram("dpkg-deb");
    ASSERT_FALSE(dpkgDeb.empty());
  }
  std::string dpkgDeb;
};

TEST_F(PackageContents, ExactlyTheExpectedFilesAndControlData) {
  ToolRun list = runTool(dpkgDeb, {"-c", packagePath()});
  ASSERT_EQ(list.status, exit0) << list.describe();
  // "-rwxr-xr-x root/root 1234 2025-01-06 12:00 ./usr/bin/qivpeer"
  std::map<std::string, std::string> files;  // path -> permissions
  std::set<std::string> dirs;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string perms, owner, size, date, time, path;
    fields >> perms >> owner >> size >> date >> time >> path;
    ASSERT_FALSE(path.empty()) << line;
    EXPECT_EQ(owner, "root/root") << line;
    if (perms[0] == 'd') dirs.insert(path);
    else files[path] = perms;
  }
  const std::map<std::string, std::string> expected = {
      {"./etc/default/qivpeer", "-rw-r--r--"},
      {"./lib/systemd/system/qivpeer.service", "-rw-r--r--"},
      {"./usr/bin/qivpeer", "-rwxr-xr-x"},
      {"./usr/share/doc/qivpeer/changelog.gz", "-rw-r--r--"},
      {"./usr/share/doc/qivpeer/copyright", "-rw-r--r--"},
      {"./usr/share/man/man1/qivpeer.1.gz", "-rw-r--r--"},
  };
  EXPECT_EQ(files, expected) << list.out;
  // No directory beyond those that hold the files.
  std::set<std::string> needed;
  for (const auto& [path, perms] : expected)
    for (fs::path p = fs::path(path).parent_path(); p != "."; p = p.parent_path()) needed.insert(p.string() + "/");
  EXPECT_EQ(dirs, needed) << list.out;

  // The flags file survives upgrades as the operator edited it.
  ToolRun conffiles = runTool(dpkgDeb, {"-I", packagePath(), "conffiles"});
  EXPECT_EQ(conffiles.status, exit0) << conffiles.describe();
  EXPECT_EQ(conffiles.out, "/etc/default/qivpeer\n");
  // Dependencies come from the libraries the binary links.
  ToolRun depends = runTool(dpkgDeb, {"-f", packagePath(), "Depends"});
  EXPECT_EQ(depends.status, exit0) << depends.describe();
  for (const char* lib : {"libc6", "libssl3", "libngtcp2", "libsecp256k1", "libstdc++6"})
    EXPECT_THAT(depends.out, HasSubstr(lib)) << depends.describe();
}

class PackagedNode : public PrivateNetworkTest {
 protected:
  void SetUp() override {
    PrivateNetworkTest::SetUp();
    if (IsSkipped()) return;
    if (packagePath().empty()) GTEST_SKIP() << "no package: scripts/test.sh builds one and sets QIVPEER_PACKAGE";
  }
};

// On a private network, where 127.0.0.1 is the only address, so the node
// is reachable from nowhere else.
TEST_F(PackagedNode, UnpackedBinaryServesAndStopsOnTheUnitsSignal) {
  const fs::path root = dir / "root";
  ToolRun x = runTool(findProgram("dpkg-deb"), {"-x", packagePath(), root.string()});
  ASSERT_EQ(x.status, exit0) << x.describe();
  const int stopSignal = killSignalOf(root / "lib/systemd/system/qivpeer.service");
  ASSERT_NE(stopSignal, 0);

  StartOptions how = StartOptions::asGiven();
  how.program = (root / "usr/bin/qivpeer").string();
  auto node = startNode("state", packagedPorts, {}, how);
  ASSERT_TRUE(node);
  const std::string self = peerIdOf(*node);
  ASSERT_FALSE(self.empty()) << stopAndFinish(*node);
  ASSERT_TRUE(bridgeUp(packagedPorts.bridge)) << stopAndFinish(*node);
  HttpReply reply = httpGet(packagedPorts.bridge, "/qiv-self");
  EXPECT_EQ(reply.status, 200u) << reply;
  EXPECT_THAT(reply.body, HasSubstr("\"peer\":\"" + self + "\"")) << reply;
  EXPECT_TRUE(fs::exists(dir / "state" / "node.key"));

  ASSERT_TRUE(node->signalWhenHandled(stopSignal));
  RunResult r = finish(*node);
  EXPECT_EQ(r.status, exit0) << r;
}

}  // namespace
}  // namespace qiv::e2e
