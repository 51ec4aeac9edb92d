// Local discovery on a lab link: members in networks of their own, joined
// by a bridge that passes multicast. No seeds and no cache file anywhere:
// whatever connects found its peer over mDNS.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "js_qiv_peer.h"
#include "linked_network.h"
#include "private_network.h"

namespace qiv::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* bridgeName = "qivlan0";

bool connectedTo(uint16_t bridgePort, const std::string& id) {
  auto r = httpGet(bridgePort, "/qiv-connections");
  return r.status == 200 && r.body.find(id) != std::string::npos;
}

// One member of the link: its network and what runs there.
struct Member {
  std::unique_ptr<LinkedNetwork> net;
  std::unique_ptr<QivNode> node;
  std::unique_ptr<Process> js;
  std::vector<std::unique_ptr<Process>> others;
  ~Member() {
    if (net) net->run([this] {
        if (node) (void)node->stop();
        if (js) (void)js->interrupt(Millis(5000));
        for (auto& p : others) (void)p->interrupt(Millis(5000));
        node.reset();
        js.reset();
        others.clear();
      });
  }
};

class LanDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << st.error().message;
    if (auto st = makeLanBridge(bridgeName); !st) GTEST_SKIP() << "no bridge: " << st.error().message;
  }

  std::unique_ptr<Member> member(int host) {
    auto m = std::make_unique<Member>();
    auto net = LinkedNetwork::onBridge(bridgeName, "10.88.0." + std::to_string(host) + "/24");
    EXPECT_TRUE(net) << net.error().message;
    if (!net) return nullptr;
    m->net = std::move(*net);
    return m;
  }

  static std::string startNode(Member& m, int index) {
    return m.net->run([&]() -> std::string {
      auto n = startQivNode(index, {});
      if (!n) return n.error().message;
      m.node = std::move(*n);
      return {};
    });
  }
};

TEST_F(LanDiscovery, TwoNodesConnectWithoutSeeds) {
  auto a = member(2), b = member(3);
  ASSERT_TRUE(a && b);
  auto started = Clock::now();
  ASSERT_EQ(startNode(*a, 1), "");
  ASSERT_EQ(startNode(*b, 2), "");
  const std::string idA = a->node->id(), idB = b->node->id();
  bool ab = pollUntil([&] { return a->net->run([&] { return connectedTo(a->node->bridgePort(), idB); }); });
  auto firstConnected = Clock::now();
  EXPECT_TRUE(ab) << a->node->log();
  EXPECT_TRUE(pollUntil([&] { return b->net->run([&] { return connectedTo(b->node->bridgePort(), idA); }); }))
      << b->node->log();
  std::printf("[ figure ] qivpeer pair: %.0f ms from the first start to a connected LAN peer\n",
              std::chrono::duration<double, std::milli>(firstConnected - started).count());
  // Local discovery started, so nothing about it was logged.
  EXPECT_THAT(a->node->log(), ::testing::Not(::testing::HasSubstr("Local discovery unavailable")));
}

// A socket that holds UDP 5353 without sharing it (for IPv4 and for
// IPv6) keeps local discovery from starting: the node says so once and
// serves as always.
TEST(LanDiscoveryUnavailable, LogsOneLineAndServes) {
  if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << st.error().message;
  int holders[2] = {::socket(AF_INET, SOCK_DGRAM, 0), ::socket(AF_INET6, SOCK_DGRAM, 0)};
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(5353);
  ASSERT_EQ(::bind(holders[0], reinterpret_cast<sockaddr*>(&v4), sizeof v4), 0) << std::strerror(errno);
  int one = 1;
  ::setsockopt(holders[1], IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(5353);
  ASSERT_EQ(::bind(holders[1], reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0) << std::strerror(errno);
  auto n = startQivNode(1, {});
  ASSERT_TRUE(n) << n.error().message;
  auto r = httpGet((*n)->bridgePort(), "/qiv-self");
  EXPECT_EQ(r.status, 200u) << r;
  ASSERT_TRUE((*n)->stop());
  for (int fd : holders) ::close(fd);
  auto log = (*n)->log();
  const std::string line = "Local discovery unavailable: ";
  auto at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
  EXPECT_THAT(log.substr(at, log.find('\n', at) - at), ::testing::HasSubstr("5353")) << log;
}

// In a network with loopback alone nothing can be announced yet, which is
// no failure: the service waits for an interface and nothing is logged.
TEST(LanDiscoveryUnavailable, LoopbackAloneIsNoFailure) {
  if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << st.error().message;
  auto n = startQivNode(1, {});
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_TRUE((*n)->stop());
  EXPECT_THAT((*n)->log(), ::testing::Not(::testing::HasSubstr("Local discovery unavailable"))) << (*n)->log();
}

// js-libp2p's mDNS module on the same link and service name, in both
// directions: with its own dialling off, a connection can only come from
// our side having discovered it; with it on, it discovers us.
TEST_F(LanDiscovery, WithJsLibp2pBothWays) {
  if (!jsInstalled()) GTEST_SKIP() << "js-libp2p is not installed (scripts/npm-deps.sh)";
  for (bool jsDials : {false, true}) {
    SCOPED_TRACE(jsDials ? "js dials" : "js only answers");
    auto a = member(jsDials ? 4 : 2), b = member(jsDials ? 5 : 3);
    ASSERT_TRUE(a && b);
    auto started = Clock::now();
    ASSERT_EQ(startNode(*a, 1), "");
    std::string err = b->net->run([&]() -> std::string {
      std::vector<std::string> args{"--interval", "10000"};
      if (!jsDials) args.push_back("--no-dial");
      SpawnOptions o;
      o.program = nodeExecutable();
      o.cwd = interopFolder().string();
      o.args = {"--import", "./polyfill.mjs", "mdns_peer.mjs"};
      o.args.insert(o.args.end(), args.begin(), args.end());
      auto p = Process::spawn(o);
      if (!p) return p.error().message;
      b->js = std::move(*p);
      return {};
    });
    ASSERT_EQ(err, "");
    auto ready = jsEvent(*b->js, "ready", {});
    ASSERT_TRUE(ready) << b->js->err().text();
    const std::string jsId = *ready->str("id"), ourId = a->node->id();
    if (!jsDials) {
      EXPECT_TRUE(pollUntil([&] { return a->net->run([&] { return connectedTo(a->node->bridgePort(), jsId); }); }))
          << a->node->log() << b->js->err().text();
      std::printf("[ figure ] qivpeer to js-libp2p: %.0f ms from start to a connected LAN peer\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      auto inbound = jsEvent(*b->js, "connected", [&](const interop::JsonLine& l) {
        return l.str("id") == ourId && l.str("direction") == "inbound";
      });
      EXPECT_TRUE(inbound) << b->js->out().text();
    }
    auto found = jsEvent(*b->js, "discovered", [&](const interop::JsonLine& l) { return l.str("id") == ourId; });
    ASSERT_TRUE(found) << b->js->out().text() << b->js->err().text();
    auto addrs = found->strings("addrs").value_or(std::vector<std::string>{});
    EXPECT_THAT(addrs, ::testing::Contains(::testing::HasSubstr("/ip4/10.88.0."))) << found->text();
    for (const auto& addr : addrs) EXPECT_THAT(addr, ::testing::Not(::testing::HasSubstr("/p2p/")));
    if (jsDials) {
      auto connected = jsEvent(*b->js, "connected", [&](const interop::JsonLine& l) { return l.str("id") == ourId; });
      EXPECT_TRUE(connected) << b->js->out().text();
      std::printf("[ figure ] js-libp2p to qivpeer: %.0f ms from start to a connected LAN peer\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      EXPECT_TRUE(pollUntil([&] { return a->net->run([&] { return connectedTo(a->node->bridgePort(), jsId); }); }));
    }
  }
}

}  // namespace
}  // namespace qiv::e2e
