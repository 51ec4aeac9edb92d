// Two qivpeer nodes in two private networks joined by a veth pair, each
// with local services of its own that answer differently: what the
// requester's bridge returns must come from the remote node's services,
// and its own must not be asked.
#include <gmock/gmock.h>

#include "linked_network.h"
#include "private_network.h"

namespace qiv::e2e {
namespace {

// The scripted node matches full request paths, so the same prefixed key is used both to script an
// answer and later to count the requests for it.
std::string local(std::string_view path) { return std::string(nodeApiPrefix) + std::string(path); }

// The four bodies differ in "node", "S" or "R", so a returned body shows by itself which network's
// service produced it.
const std::string requesterMempool = R"({"node":"S","txs":[]})";
const std::string remoteMempool = R"({"node":"R","txs":["r1"]})";
const std::string requesterPool = R"({"node":"S"})";
const std::string remotePool = R"({"node":"R"})";

class ReadsBetweenNetworks : public ::testing::Test {
 protected:
  // One set of running processes and services shared by the whole suite. What belongs to the
  // remote network is made, and its services are released, through remoteNetwork->run.
  struct World {
    LocalServices requesterServices;
    std::unique_ptr<LinkedNetwork> remoteNetwork;
    LocalServices remoteServices;  // inside remoteNetwork
    std::unique_ptr<QivNode> remote;  // R, inside remoteNetwork
    std::unique_ptr<QivNode> requester;  // S: -remote and -seeds name R
  };
  static inline std::unique_ptr<World> world;
  // skip means the machine cannot provide the networks, broken means something inside them failed
  // to start. SetUp turns the first into a skipped test and the second into a failure.
  static inline std::string skip, broken;

  // S starts last because its arguments need R's P2P port and id, which exist only once R runs.
  // Each early return leaves its reason in skip or broken and the later members empty.
  static void SetUpTestSuite() {
    if (auto st = enterPrivateNetwork(); !st) {
      skip = st.error().message;
      return;
    }
    world = std::make_unique<World>();
    auto mine = LocalServices::start();
    if (!mine) {
      broken = "S's local services: " + mine.error().message;
      return;
    }
    world->requesterServices = std::move(*mine);
    world->requesterServices.node->script(local("/mempool"), ScriptedAnswer::json(requesterMempool));
    world->requesterServices.pool->script(std::string(poolTarget), ScriptedAnswer::json(requesterPool));

    auto net = LinkedNetwork::create("10.77.0.1/24", "10.77.0.2/24");
    if (!net) {
      skip = "no linked network: " + net.error().message;
      return;
    }
    world->remoteNetwork = std::move(*net);
    // The lambda returns an empty string on success, so broken stays empty and the setup goes on.
    broken = world->remoteNetwork->run([]() -> std::string {
      auto theirs = LocalServices::start();
      if (!theirs) return "R's local services: " + theirs.error().message;
      world->remoteServices = std::move(*theirs);
      world->remoteServices.node->script(local("/mempool"), ScriptedAnswer::json(remoteMempool));
      world->remoteServices.pool->script(std::string(poolTarget), ScriptedAnswer::json(remotePool));
      auto r = startQivNode(1, {});
      if (!r) return "R: " + r.error().message;
      world->remote = std::move(*r);
      return {};
    });
    if (!broken.empty()) return;
    const std::string across =
        "/ip4/10.77.0.2/tcp/" + std::to_string(world->remote->p2pPort()) + "/p2p/" + world->remote->id();
    auto s = startQivNode(2, {"-seeds=" + across, "-remote=" + world->remote->id()});
    if (!s) {
      broken = "S: " + s.error().message;
      return;
    }
    world->requester = std::move(*s);
  }

  // Nodes stop before the services they call are released. The final reset then finds
  // remoteServices already emptied on its own thread.
  static void TearDownTestSuite() {
    if (!world) return;
    stopAndCheck(world->requester, "S");
    stopAndCheck(world->remote, "R");
    // The remote network's services go with the thread that made them.
    if (world->remoteNetwork) world->remoteNetwork->run([] { world->remoteServices = {}; });
    world.reset();
  }

  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << "no private networks: " << skip;
    ASSERT_TRUE(broken.empty()) << broken;
  }
};

TEST_F(ReadsBetweenNetworks, AnswersComeFromTheRemoteNodesServices) {
  auto& S = *world->requester;
  auto& R = *world->remote;
  // S may still be connecting to R, so this read is repeated until it succeeds. It asks for
  // /health, which keeps the retries out of the /mempool counts checked below.
  auto first = readUntilAnswered(S, "/qiv-mainnet/health");
  ASSERT_EQ(first.status, 200u) << first << "\nS:\n" << S.log() << "\nR:\n" << R.log();

  // The first read names R in its path, the second relies on S's -remote setting; both must reach
  // the same service.
  expectJsonAnswer(httpGet(S.bridgePort(), "/peer/" + R.id() + "/qiv-mainnet/mempool"), remoteMempool);
  expectJsonAnswer(httpGet(S.bridgePort(), "/qiv-mainnet/mempool"), remoteMempool);

  HttpRequest pool;
  pool.method = "POST";
  pool.target = "/pool/" + R.id();
  pool.headers = {{"X-QIV-Pool-Bridge", "1"}, {"Content-Type", "application/json"}};
  pool.body = R"({"op":"info"})";
  expectJsonAnswer(exchange(S.bridgePort(), pool), remotePool);

  EXPECT_EQ(world->requesterServices.node->count(local("/mempool")), 0u) << "S read its own node";
  EXPECT_TRUE(world->requesterServices.pool->requests().empty()) << "S called its own pool service";
  // One read by peer and one plain read make 2; the single POST makes 1 pool request.
  EXPECT_EQ(world->remoteServices.node->count(local("/mempool")), 2u);
  EXPECT_EQ(world->remoteServices.pool->requests().size(), 1u);

  // R saw S arrive over the link, not over loopback.
  auto connections = world->remoteNetwork->run([&] { return httpGet(R.bridgePort(), "/qiv-connections"); });
  EXPECT_THAT(connections.body, ::testing::HasSubstr("\"remote\":\"/ip4/10.77.0.1/tcp/")) << connections;
}

}  // namespace
}  // namespace qiv::e2e
