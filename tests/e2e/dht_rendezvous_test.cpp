// The DHT and the rendezvous between real qivpeer processes: nodes that
// share only one seed find and verify each other through the rendezvous,
// and a node with nothing to bootstrap from keeps an empty routing table
// until a DHT server connects to it.
#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kad_query.h"
#include "linked_network.h"
#include "private_network.h"

namespace qiv::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* bridgeName = "qivdht0";

// Two cycles of the verification loop: the first starts at once and its
// DHT work ends within 20 s, each query within 12 s more; the second
// starts 60 s after the first ends.
constexpr Millis twoCycles{20'000 + 12'000 + 60'000 + 20'000 + 12'000 + 10'000};

std::string readText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One member of the lab link, with a local node of its own so that the
// others can verify it.
struct Member {
  std::unique_ptr<LinkedNetwork> net;
  LocalServices services;
  std::unique_ptr<QivNode> node;
  ~Member() {
    if (net) net->run([this] {
        if (node) (void)node->stop();
        node.reset();
        services = {};
      });
  }
};

class RendezvousLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << st.error().message;
    if (auto st = makeLanBridge(bridgeName); !st) GTEST_SKIP() << "no bridge: " << st.error().message;
  }

  // A member at 11.0.0.<host> (an ordinary public address, which
  // discovery keeps) running qivpeer with `args`.
  std::unique_ptr<Member> member(int host, int index, std::vector<std::string> args) {
    auto m = std::make_unique<Member>();
    auto net = LinkedNetwork::onBridge(bridgeName, "11.0.0." + std::to_string(host) + "/24");
    EXPECT_TRUE(net) << net.error().message;
    if (!net) return nullptr;
    m->net = std::move(*net);
    std::string err = m->net->run([&]() -> std::string {
      auto s = LocalServices::start();
      if (!s) return s.error().message;
      m->services = std::move(*s);
      auto n = startQivNode(index, args);
      if (!n) return n.error().message;
      m->node = std::move(*n);
      return {};
    });
    EXPECT_EQ(err, "");
    if (!err.empty()) return nullptr;
    return m;
  }
};

bool logged(const QivNode& n, const std::string& text) { return n.log().find(text) != std::string::npos; }

TEST_F(RendezvousLab, NodesSharingOneSeedFindAndVerifyEachOther) {
  // The seed serves the DHT from the start (-relay); the others are DHT
  // clients, as nodes are until the host finds itself publicly reachable.
  auto seed = member(2, 1, {"-relay"});
  ASSERT_TRUE(seed);
  const std::string seedAddr = "/ip4/11.0.0.2/tcp/" + std::to_string(seed->node->p2pPort()) + "/p2p/" + seed->node->id();
  auto started = Clock::now();
  auto a = member(3, 2, {"-seeds=" + seedAddr});
  auto b = member(4, 3, {"-seeds=" + seedAddr});
  ASSERT_TRUE(a && b);
  const std::string idA = a->node->id(), idB = b->node->id();
  auto both = [&] {
    return logged(*a->node, "QIV peer verified identity " + idB) && logged(*b->node, "QIV peer verified identity " + idA);
  };
  ASSERT_TRUE(pollUntil(both, twoCycles)) << "A:\n" << a->node->log() << "\nB:\n" << b->node->log() << "\nseed:\n"
                                          << seed->node->log();
  std::printf("[ figure ] rendezvous over one seed: %.0f ms from the start to both verified\n",
              std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  // The cache file, written at the end of the cycle, holds the other's
  // public address.
  for (auto [m, other, ip] : {std::tuple{a.get(), idB, "11.0.0.4"}, std::tuple{b.get(), idA, "11.0.0.3"}}) {
    auto path = m->node->dir() / "verified-public-peers.json";
    EXPECT_TRUE(pollUntil([&] { return readText(path).find("/ip4/" + std::string(ip) + "/tcp/") != std::string::npos; },
                          Millis(30'000)))
        << readText(path) << "\n" << m->node->log();
    EXPECT_THAT(readText(path), ::testing::HasSubstr(other));
  }
}

// No seeds and no cache file: the node's table stays empty (its answers
// name nobody) until a DHT server connects; a node without -relay, not
// publicly reachable, does not answer at all.
TEST(DhtBootstrap, NoSeedsKeepsTheTableEmptyUntilAPeerConnects) {
  if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << st.error().message;
  auto lone = startQivNode(1, {"-relay"});
  ASSERT_TRUE(lone) << lone.error().message;
  auto client = ProtocolClient::start();
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE((*client)->connect((*lone)->address()));
  const std::string target = strangerId();
  std::string error;
  EXPECT_TRUE(findNode(**client, (*lone)->id(), target, &error).empty());
  EXPECT_EQ(error, "") << (*lone)->log();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(findNode(**client, (*lone)->id(), target, &error).empty());
  EXPECT_EQ(error, "");

  auto joiner = startQivNode(2, {"-relay", "-seeds=" + (*lone)->address()});
  ASSERT_TRUE(joiner) << joiner.error().message;
  std::vector<std::string> named;
  EXPECT_TRUE(pollUntil([&] {
    named = findNode(**client, (*lone)->id(), target, &error);
    return !named.empty();
  })) << error << "\n" << (*lone)->log();
  EXPECT_THAT(named, ::testing::ElementsAre((*joiner)->id()));

  auto client2 = startQivNode(3, {"-seeds=" + (*lone)->address()});
  ASSERT_TRUE(client2) << client2.error().message;
  ASSERT_TRUE((*client)->connect((*client2)->address()));
  auto refused = (*client)->exchange((*client2)->id(), std::string(p2p::kad::kProtocolId),
                                     {*p2p::kad::encodeFrame(p2p::kad::Message{p2p::kad::MessageType::FindNode,
                                                                               p2p::PeerId::parse(target)->bytes()})},
                                     true);
  EXPECT_TRUE(refused.received.empty()) << refused;
  EXPECT_FALSE(refused.closed) << refused;
  for (auto* n : {&*client2, &*joiner, &*lone}) EXPECT_EQ((*n)->stop(), std::optional<ExitStatus>(exit0)) << (*n)->log();
}

}  // namespace
}  // namespace qiv::e2e
