// A running qivpeer as other implementations meet it: a js-libp2p node
// dials it over TCP with each security protocol, identifies it and pings it.
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "daemon_fixture.h"

namespace qiv::e2e {
namespace {

namespace fs = std::filesystem;

fs::path interopDir() { return fs::path(QIV_SOURCE_DIR) / "tests" / "interop"; }

// Node.js from PATH (the harness execs a path, not a name).
std::string nodeBinary() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

bool isAnnouncement(const std::string& line) { return line.find(" P2P address /ip4/127.0.0.1/") != std::string::npos; }

std::string announcedAddress(const std::string& line) { return line.substr(line.find("/ip4/")); }

class JsDialsDaemon : public DaemonTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(JsDialsDaemon, IdentifiesAndPings) {
  if (!fs::exists(interopDir() / "node_modules"))
    GTEST_SKIP() << "js-libp2p is not installed (scripts/npm-deps.sh)";
  auto daemon = start({"-key=node.key"});
  ASSERT_TRUE(daemon);
  auto at = daemon->waitForLine(isAnnouncement);
  ASSERT_TRUE(at) << stopAndFinish(*daemon);
  std::string target = announcedAddress(daemon->err().lines().at(*at));

  SpawnOptions js;
  js.program = nodeBinary();
  ASSERT_FALSE(js.program.empty()) << "node is not on PATH";
  js.cwd = interopDir().string();
  js.args = {"--import", "./polyfill.mjs", "peer.mjs", "dial", target, "--security", GetParam(),
             "--identify", "--ping", "3", "--timeout", "20000"};
  auto dialer = Process::spawn(js);
  ASSERT_TRUE(dialer) << dialer.error().message;
  auto status = (*dialer)->waitExit(Millis(60'000));
  ASSERT_TRUE(status) << "js dialer did not finish";
  std::string result = (*dialer)->out().text();
  EXPECT_EQ(*status, ExitStatus::exitedWith(0)) << result << (*dialer)->err().text();
  EXPECT_THAT(result, ::testing::HasSubstr("\"ok\":true"));
  EXPECT_THAT(result, ::testing::HasSubstr("\"pingMs\":["));
  EXPECT_THAT(result, ::testing::HasSubstr("\"agentVersion\":\"qivpeer/"));
  EXPECT_THAT(result, ::testing::HasSubstr("\"/ipfs/ping/1.0.0\""));
  EXPECT_THAT(result, ::testing::HasSubstr("\"signedPeerRecord\":true"));
  std::printf("[ figure ] js dialled qivpeer over %s: %s\n", GetParam().c_str(), result.c_str());

  auto st = daemon->interrupt();
  EXPECT_TRUE(st) << st.error().message;
  auto r = finish(*daemon);
  EXPECT_EQ(r.status, std::optional<ExitStatus>(exit0)) << r;
}

INSTANTIATE_TEST_SUITE_P(Security, JsDialsDaemon, ::testing::Values("noise", "tls"));

// The daemon answers AutoNAT dial-back requests only when the operator
// offers it as a public relay; identify tells which it does.
TEST_F(DaemonTest, AnnouncesTheNatServiceOnlyWithRelay) {
  if (!fs::exists(interopDir() / "node_modules"))
    GTEST_SKIP() << "js-libp2p is not installed (scripts/npm-deps.sh)";
  struct Case {
    std::vector<std::string> args;
    bool announced;
  };
  const Case cases[] = {{{"-key=node.key"}, false}, {{"-key=node.key", "-relay"}, true}};
  for (const auto& c : cases) {
    auto daemon = start(c.args);
    ASSERT_TRUE(daemon);
    auto at = daemon->waitForLine(isAnnouncement);
    ASSERT_TRUE(at) << stopAndFinish(*daemon);
    SpawnOptions js;
    js.program = nodeBinary();
    ASSERT_FALSE(js.program.empty()) << "node is not on PATH";
    js.cwd = interopDir().string();
    js.args = {"--import", "./polyfill.mjs", "peer.mjs", "dial", announcedAddress(daemon->err().lines().at(*at)),
               "--identify", "--timeout", "20000"};
    auto dialer = Process::spawn(js);
    ASSERT_TRUE(dialer) << dialer.error().message;
    auto status = (*dialer)->waitExit(Millis(60'000));
    ASSERT_TRUE(status) << "js dialer did not finish";
    std::string result = (*dialer)->out().text();
    EXPECT_THAT(result, ::testing::HasSubstr("\"/ipfs/id/1.0.0\"")) << result << (*dialer)->err().text();
    EXPECT_EQ(result.find("\"/libp2p/autonat/1.0.0\"") != std::string::npos, c.announced)
        << (c.args.size() > 1 ? "with -relay: " : "without -relay: ") << result;
    auto st = daemon->interrupt();
    EXPECT_TRUE(st) << st.error().message;
    auto r = finish(*daemon);
    EXPECT_EQ(r.status, std::optional<ExitStatus>(exit0)) << r;
  }
}

}  // namespace
}  // namespace qiv::e2e
