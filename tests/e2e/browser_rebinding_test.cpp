// The bridge as a web page sees it. A page's owner can point the page's own
// name at 127.0.0.1 (DNS rebinding); the browser then sends the page's
// same-origin requests, Origin-free, to the bridge. Headless Chromium plays
// that browser: its resolver rules map a test name to 127.0.0.1, where a
// rebound name ends up.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "startup_fixture.h"

namespace qiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr NodePorts ports{20021, 20022};
constexpr const char* reboundName = "rebound.qiv.test";

// The chromium program on PATH, or empty.
std::string chromiumOnPath() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

class BrowserRebinding : public PrivateNetworkTest {
 protected:
  // The document Chromium made of `url` (its --dump-dom output), loaded
  // with a fresh, empty profile and nothing of its own on the network.
  std::string loadInChromium(const std::string& chromium, const std::string& url, const std::string& name) {
    const fs::path profile = dir / ("profile-" + name);
    fs::create_directories(profile);
    SpawnOptions s;
    s.program = chromium;
    s.args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.string(),
              std::string("--host-resolver-rules=MAP ") + reboundName + " 127.0.0.1"};
    // Its sandbox cannot start for root.
    if (::geteuid() == 0) s.args.push_back("--no-sandbox");
    s.args.insert(s.args.end(), {"--dump-dom", url});
    s.cwd = dir.string();
    s.env = {{"HOME", dir.string()}};
    auto proc = Process::spawn(s);
    if (!proc) {
      ADD_FAILURE() << "spawn " << chromium << ": " << proc.error().message;
      return {};
    }
    auto status = (*proc)->waitExit(Millis(60'000));
    if (!status) {
      (*proc)->kill();
      ADD_FAILURE() << "chromium did not finish loading " << url << "; stderr:\n" << (*proc)->err().text();
      return {};
    }
    EXPECT_EQ(*status, exit0) << url << "; stderr:\n" << (*proc)->err().text();
    return (*proc)->out().text();
  }
};

TEST_F(BrowserRebinding, PageUnderAReboundNameCannotReadTheStatusDocuments) {
  const std::string chromium = chromiumOnPath();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (scripts/setup.sh installs Debian's chromium package)";
  auto p = startNode("node", ports);
  ASSERT_TRUE(p);
  const std::string self = peerIdOf(*p);
  ASSERT_FALSE(self.empty()) << stopAndFinish(*p);
  ASSERT_TRUE(bridgeUp(ports.bridge)) << stopAndFinish(*p);

  const std::string local = "http://127.0.0.1:" + std::to_string(ports.bridge);
  const std::string rebound = "http://" + std::string(reboundName) + ":" + std::to_string(ports.bridge);
  struct Case {
    const char* name;
    std::string url;
    std::string document;  // a piece of the status document
    bool readable;
  } cases[] = {
      // The same browser reaches the bridge under its own names.
      {"loopback", local + "/qiv-self", "\"peer\":\"" + self + "\"", true},
      {"localhost", "http://localhost:" + std::to_string(ports.bridge) + "/qiv-self", "\"peer\":\"" + self + "\"",
       true},
      {"rebound", rebound + "/qiv-self", self, false},
      {"rebound, the peer list", rebound + "/qiv-peers", "\"peers\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = loadInChromium(chromium, c.url, c.name);
    if (c.readable) {
      EXPECT_THAT(page, HasSubstr(c.document));
    } else {
      EXPECT_THAT(page, HasSubstr("local bridge only"));
      EXPECT_THAT(page, Not(HasSubstr(c.document)));
    }
  }
  ASSERT_TRUE(p->interrupt());
  EXPECT_EQ(finish(*p).status, exit0);
}

}  // namespace
}  // namespace qiv::e2e
