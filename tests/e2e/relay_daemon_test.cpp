// qivpeer as a relay: with -relay it announces the hop protocol and carries
// js-libp2p clients' circuits; without it, it answers only the stop side
// and grants no reservation.
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "daemon_fixture.h"

namespace qiv::e2e {
namespace {

namespace fs = std::filesystem;

fs::path interopDir() { return fs::path(QIV_SOURCE_DIR) / "tests" / "interop"; }

// Walks PATH from left to right and returns the first executable "node", or an empty string, which
// SetUp turns into a skip. For "/a:/b" the entries start at 0 and 3.
std::string nodeBinary() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    // In the last entry end is npos; the count is then far too large, and substr cuts it to the
    // rest of the string.
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

bool isAnnouncement(const std::string& line) { return line.find(" P2P address /ip4/127.0.0.1/") != std::string::npos; }

// A js script of tests/interop that exits by itself.
std::unique_ptr<Process> js(std::vector<std::string> args) {
  SpawnOptions o;
  o.program = nodeBinary();
  o.cwd = interopDir().string();
  // The polyfill's path is relative, so it depends on the cwd set above.
  o.args = {"--import", "./polyfill.mjs"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto p = Process::spawn(o);
  EXPECT_TRUE(p) << p.error().message;
  return p ? std::move(*p) : nullptr;
}

// Looks at standard output only; a false result means the text was not seen within the wait.
bool hasLine(const Process& p, const std::string& text, Millis wait) {
  return p.out().waitFor([&](const std::string& l) { return l.find(text) != std::string::npos; }, wait).has_value();
}

class RelayDaemon : public DaemonTest {
 protected:
  void SetUp() override {
    if (!fs::exists(interopDir() / "node_modules")) GTEST_SKIP() << "js-libp2p is not installed (scripts/npm-deps.sh)";
    if (nodeBinary().empty()) GTEST_SKIP() << "node is not on PATH";
  }
};

TEST_F(RelayDaemon, RelaysJsClientsOnlyWithTheRelayFlag) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool relays;
  };
  const Case cases[] = {{"with -relay", {"-key=node.key", "-relay"}, true}, {"without", {"-key=node.key"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto daemon = start(c.flags);
    ASSERT_TRUE(daemon);
    // The scripts need the address from this line, so none can start before it appears.
    auto at = daemon->waitForLine(isAnnouncement);
    ASSERT_TRUE(at) << stopAndFinish(*daemon);
    std::string line = daemon->err().lines().at(*at);
    std::string relay = line.substr(line.find("/ip4/"));

    auto identify = js({"peer.mjs", "dial", relay, "--identify", "--timeout", "20000"});
    ASSERT_TRUE(identify);
    // Matches the field whatever its value, so a reported failure ends the wait too; the checks
    // below judge the content.
    ASSERT_TRUE(hasLine(*identify, "\"ok\":", Millis(60'000))) << identify->err().text();
    std::string result = identify->out().text();
    EXPECT_THAT(result, ::testing::HasSubstr("\"/libp2p/circuit/relay/0.2.0/stop\""));
    // An equality, so the hop protocol must be present with the flag and absent without it.
    EXPECT_EQ(result.find("\"/libp2p/circuit/relay/0.2.0/hop\"") != std::string::npos, c.relays) << result;

    auto target = js({"relay_peer.mjs", "client", "--relay", relay, "--run-ms", "30000"});
    ASSERT_TRUE(target);
    bool reserved = hasLine(*target, "\"event\":\"reserved\"", Millis(60'000));
    // EXPECT rather than ASSERT: after a mismatch the daemon is still interrupted and its exit
    // status checked.
    EXPECT_EQ(reserved, c.relays) << target->out().text() << target->err().text();
    if (reserved) {
      std::string out = target->out().text();
      // 10 is the length of "peerId":" with its quotes and colon. If that text is found at 1, the
      // ID starts at 11 and runs to the next quote.
      auto idAt = out.find("\"peerId\":\"") + 10;
      std::string targetId = out.substr(idAt, out.find('"', idAt) - idAt);
      // The circuit address is the relay's own address followed by the target's ID. The target
      // must still be running to echo the text; it was given 30 seconds, the dialer one.
      auto dialer = js({"relay_peer.mjs", "client", "--relay", relay, "--dial",
                        relay + "/p2p-circuit/p2p/" + targetId, "--echo", "through qivpeer", "--run-ms", "1000"});
      ASSERT_TRUE(dialer);
      ASSERT_TRUE(hasLine(*dialer, "\"event\":\"result\"", Millis(60'000))) << dialer->err().text();
      EXPECT_THAT(dialer->out().text(), ::testing::HasSubstr("\"answer\":\"through qivpeer\"")) << dialer->err().text();
    }
    // Both cases must end with exit status 0 after an interrupt, whether or not the daemon carried
    // a circuit.
    auto st = daemon->interrupt();
    EXPECT_TRUE(st) << st.error().message;
    auto r = finish(*daemon);
    EXPECT_EQ(r.status, std::optional<ExitStatus>(exit0)) << r;
  }
}

}  // namespace
}  // namespace qiv::e2e
