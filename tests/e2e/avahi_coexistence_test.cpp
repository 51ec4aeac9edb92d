// qivpeer beside avahi, the usual mDNS responder of a Linux machine, in one
// lab network: both hold UDP 5353, and avahi's browser lists and resolves
// our instance with its TXT strings. avahi-daemon runs with a config of its
// own and talks to a D-Bus bus of its own, so nothing of the machine's is
// used or changed.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "linked_network.h"
#include "private_network.h"

namespace qiv::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* bridgeName = "qivlan2";

// The first candidate this process may execute, or an empty string, which the test takes as a
// reason to skip.
std::string installed(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return c;
  return {};
}

// The stream is flushed and closed on return, so a daemon started afterwards finds the whole text.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

// A private message bus listening on `socket`. The bus refuses name ownership and method calls
// that no policy allows, so these open rules let avahi-daemon claim its name and avahi-browse call
// it.
std::string busConfig(const fs::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

// D-Bus stays enabled because avahi-browse gets its results from the daemon over the bus, not from
// the network itself.
constexpr const char* avahiConfig = R"([server]
use-ipv4=yes
use-ipv6=yes
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

// Starts the bus, avahi-daemon and the node in that order inside one network, then runs
// avahi-browse until it prints a resolved entry. Each stage waits for the one before it, and the
// entry is checked once the processes have been stopped.
TEST(AvahiCoexistence, AvahiBrowseResolvesOurInstanceWhileSharingThePort) {
  const std::string dbus = installed({"/usr/bin/dbus-daemon"});
  const std::string avahi = installed({"/usr/sbin/avahi-daemon"});
  const std::string browse = installed({"/usr/bin/avahi-browse"});
  // Checked before any network is set up, so a machine without the tools skips with nothing to
  // undo.
  if (dbus.empty() || avahi.empty() || browse.empty())
    GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus-daemon is not installed (scripts/setup.sh)";
  if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << st.error().message;
  if (auto st = makeLanBridge(bridgeName); !st) GTEST_SKIP() << "no bridge: " << st.error().message;
  auto net = LinkedNetwork::onBridge(bridgeName, "10.88.2.2/24");
  ASSERT_TRUE(net) << net.error().message;

  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/qiv-avahi-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path socket = dir / "system_bus";
  writeFile(dir / "bus.conf", busConfig(socket));
  writeFile(dir / "avahi.conf", avahiConfig);
  // Given to both avahi programs, so that they meet on the private bus instead of the machine's.
  const std::pair<std::string, std::string> busEnv{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.string()};

  (*net)->run([&] {
    std::unique_ptr<Process> bus, daemon;
    std::unique_ptr<QivNode> node;
    // Stops in reverse order of starting, so avahi-daemon still has its bus while it shuts down.
    // The null checks let it run at whatever stage the test has reached.
    auto cleanup = [&] {
      if (node) (void)node->stop();
      if (daemon) (void)daemon->interrupt(Millis(5000));
      if (bus) (void)bus->interrupt(Millis(5000));
    };
    SpawnOptions b;
    b.program = dbus;
    b.args = {"--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"};
    auto started = Process::spawn(b);
    ASSERT_TRUE(started) << started.error().message;
    bus = std::move(*started);
    // The socket file shows that the bus has bound its address; avahi-daemon started earlier might
    // find no bus to connect to.
    ASSERT_TRUE(pollUntil([&] { return fs::exists(socket); })) << bus->err().text();

    SpawnOptions a;
    a.program = avahi;
    a.args = {"-f", (dir / "avahi.conf").string(), "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"};
    a.env = {busEnv};
    started = Process::spawn(a);
    ASSERT_TRUE(started) << started.error().message;
    daemon = std::move(*started);
    // Accepts the message on either output stream, so the test does not depend on where the daemon
    // logs.
    auto ready = [&] {
      return daemon->err().text().find("Server startup complete") != std::string::npos ||
             daemon->out().text().find("Server startup complete") != std::string::npos;
    };
    if (!pollUntil(ready)) {
      std::string why = daemon->err().text();
      cleanup();
      FAIL() << "avahi-daemon did not start: " << why;
    }

    // qivpeer after avahi, as on a machine where avahi runs already.
    auto n = startQivNode(1, {});
    if (!n) {
      cleanup();
      FAIL() << n.error().message;
    }
    node = std::move(*n);

    SpawnOptions q;
    q.program = browse;
    q.args = {"--resolve", "--parsable", "--terminate", "--no-db-lookup", "_qiv-mainnet._udp"};
    q.env = {busEnv};
    std::string resolved;
    // With --terminate each browse run exits after listing what is known at that moment, so a run
    // made before the node's announcement finds nothing and another must follow. The poll's own
    // result can be dropped, as an empty `resolved` says the same.
    pollUntil([&] {
      auto p = Process::spawn(q);
      if (!p) return false;
      (void)(*p)->waitExit(Millis(20000));
      // In parsable output "=" marks a resolved entry, while "+" marks one merely discovered,
      // without address or TXT strings. If several IPv4 lines match, the last is kept.
      for (const auto& line : (*p)->out().lines())
        if (line.rfind("=;", 0) == 0 && line.find(";IPv4;") != std::string::npos) resolved = line;
      return !resolved.empty();
    });
    // Log and id are copied while the node runs, and cleanup comes before the checks, because a
    // failing ASSERT returns at once and would skip it.
    const std::string log = node->log();
    const std::string id = node->id();
    cleanup();
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Local discovery unavailable"))) << log;
    ASSERT_FALSE(resolved.empty()) << "avahi-browse found nothing; avahi said:\n" << daemon->err().text();
    // =;iface;IPv4;instance;service;domain;host;address;port;"txt"...
    EXPECT_THAT(resolved, ::testing::HasSubstr(";_qiv-mainnet._udp;local;")) << resolved;
    // The host label may have 32 to 63 characters, 63 being the DNS limit for one label. The
    // service port expected here is 4001, whereas the TXT addresses checked next carry 20001.
    EXPECT_THAT(resolved, ::testing::ContainsRegex(";[a-z0-9]{32,63}\\.local;10\\.88\\.2\\.2;4001;")) << resolved;
    EXPECT_THAT(resolved, ::testing::HasSubstr("\"dnsaddr=/ip4/10.88.2.2/tcp/20001/p2p/" + id + "\"")) << resolved;
    EXPECT_THAT(resolved, ::testing::HasSubstr("\"dnsaddr=/ip4/10.88.2.2/udp/20001/quic-v1/p2p/" + id + "\""))
        << resolved;
  });
  // Reached even when an ASSERT inside the lambda fails, since that returns from the lambda alone.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qiv::e2e
