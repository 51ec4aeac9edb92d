// The bridge's remote read routes, end to end: a requesting qivpeer S reads
// through its bridge from a serving qivpeer R, which answers from fixture
// local services. S names R with -remote (and dials it as a seed), so its
// first read of /qiv-mainnet/health verifies R for the /peer/ routes.
#include <gmock/gmock.h>

#include "private_network.h"
#include "protocol_client.h"
#include "qivpeer/chain.h"

namespace qiv::e2e {
namespace {

std::string local(std::string_view path) { return std::string(nodeApiPrefix) + std::string(path); }

class RemoteReadEndpoint : public ::testing::Test {
 protected:
  struct World {
    LocalServices services;
    std::unique_ptr<QivNode> remote;     // R: serves, has no -remote
    std::unique_ptr<QivNode> requester;  // S: -remote and -seeds name R
    std::unique_ptr<QivNode> selfNamed;  // T: -remote names itself
  };
  static inline std::unique_ptr<World> world;
  static inline std::string skip, broken;

  static void SetUpTestSuite() {
    if (auto st = enterPrivateNetwork(); !st) {
      skip = st.error().message;
      return;
    }
    world = std::make_unique<World>();
    auto services = LocalServices::start();
    if (!services) {
      broken = "local services: " + services.error().message;
      return;
    }
    world->services = std::move(*services);
    auto remote = startQivNode(1, {});
    if (!remote) {
      broken = "R: " + remote.error().message;
      return;
    }
    world->remote = std::move(*remote);
    auto requester =
        startQivNode(2, {"-seeds=" + world->remote->address(), "-remote=" + world->remote->id()});
    if (!requester) {
      broken = "S: " + requester.error().message;
      return;
    }
    world->requester = std::move(*requester);
    auto key = p2p::crypto::PrivateKey::generateEd25519();
    auto selfNamed = startQivNode(3, {"-remote=" + key->peerId().toBase58()}, *key);
    if (!selfNamed) {
      broken = "T: " + selfNamed.error().message;
      return;
    }
    world->selfNamed = std::move(*selfNamed);
  }

  static void TearDownTestSuite() {
    if (!world) return;
    stopAndCheck(world->selfNamed, "T");
    stopAndCheck(world->requester, "S");
    stopAndCheck(world->remote, "R");
    world.reset();
  }

  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << "no private network: " << skip;
    ASSERT_TRUE(broken.empty()) << broken;
    // Verifies R at S (again, for each case: a case may outlast nothing,
    // but the registry forgets after 90 seconds).
    auto first = readUntilAnswered(S(), "/qiv-mainnet/health");
    ASSERT_EQ(first.status, 200u) << first << "\nS:\n" << S().log() << "\nR:\n" << R().log();
  }

  static QivNode& R() { return *world->remote; }
  static QivNode& S() { return *world->requester; }
  static QivNode& T() { return *world->selfNamed; }
  FixtureHttp& node() { return *world->services.node; }
};

TEST_F(RemoteReadEndpoint, FixedRemoteAsksForHealthTwiceAndAnswersItsDocument) {
  size_t before = node().count(local("/health"));
  auto r = httpGet(S().bridgePort(), "/qiv-mainnet/health");
  expectJsonAnswer(r, ownChainHealth("\"height\":120"));
  // Background verification may ask as well, so at least twice.
  EXPECT_GE(node().count(local("/health")), before + 2);

  auto peers = httpGet(S().bridgePort(), "/qiv-peers");
  EXPECT_EQ(peers.status, 200u) << peers;
  EXPECT_THAT(peers.body, ::testing::HasSubstr("\"" + R().id() + "\"")) << "R is verified at S";
}

struct ReadCase {
  const char* name;
  std::function<QivNode&()> at;  // whose bridge is asked
  std::string method;
  std::function<std::string()> target;
  Headers headers;
  unsigned status;
  std::string body;  // the JSON answer, or the error text
  std::string localTarget = {};  // must reach R's local node exactly so
};

TEST_F(RemoteReadEndpoint, AnswersEveryKindOfReadRequest) {
  auto atS = [] () -> QivNode& { return S(); };
  auto fixed = [](std::string t) { return [t] { return t; }; };
  auto viaR = [](std::string rest) { return [rest] { return "/peer/" + R().id() + rest; }; };
  const std::string stranger = strangerId();
  const std::string mempool(sampleMempool), blocks(sampleBlocks);
  const std::vector<ReadCase> cases = {
      {"fixed remote, blocks", atS, "GET", fixed("/qiv-mainnet/blocks?start=100&limit=16"), {}, 200, blocks,
       local("/blocks?start=100&limit=16")},
      {"no -remote", [] () -> QivNode& { return R(); }, "GET", fixed("/qiv-mainnet/health"), {}, 404,
       "404 page not found"},
      {"-remote names the node itself", [] () -> QivNode& { return T(); }, "GET", fixed("/qiv-mainnet/health"), {},
       404, "404 page not found"},
      {"fixed remote, the root path", atS, "GET", fixed("/qiv-mainnet/"), {}, 404, "404 page not found"},
      {"fixed remote, a query on health", atS, "GET", fixed("/qiv-mainnet/health?x=1"), {}, 404,
       "404 page not found"},
      {"verified peer, mempool", atS, "GET", viaR("/qiv-mainnet/mempool"), {}, 200, mempool, local("/mempool")},
      {"verified peer in CID form", atS, "GET",
       [] { return "/peer/" + p2p::PeerId::parse(R().id())->toCidBase32() + "/qiv-mainnet/mempool"; }, {}, 200,
       mempool},
      {"verified peer, limit 17", atS, "GET", viaR("/qiv-mainnet/blocks?start=0&limit=17"), {}, 404,
       "404 page not found"},
      {"unverified peer", atS, "GET", fixed("/peer/" + stranger + "/qiv-mainnet/mempool"), {}, 502,
       "peer unavailable"},
      {"unverified peer, bad path: the registry decides first", atS, "GET",
       fixed("/peer/" + stranger + "/qiv-mainnet/no-such-path"), {}, 502, "peer unavailable"},
      {"own ID, not in its registry", atS, "GET", [] { return "/peer/" + S().id() + "/qiv-mainnet/health"; }, {}, 502,
       "peer unavailable"},
      {"verified peer, bad path", atS, "GET", viaR("/qiv-mainnet/no-such-path"), {}, 404, "404 page not found"},
      {"verified peer, no separator", atS, "GET", viaR("/mempool"), {}, 404, "404 page not found"},
      {"verified peer, nothing after the separator", atS, "GET", viaR("/qiv-mainnet"), {}, 404, "404 page not found"},
      {"the separator is matched as text", atS, "GET", viaR("/qiv-mainnet-x/health"), {}, 404, "404 page not found"},
      {"an ID that does not decode", atS, "GET", fixed("/peer/not-an-id/qiv-mainnet/health"), {}, 404,
       "404 page not found"},
      {"POST", atS, "POST", viaR("/qiv-mainnet/health"), {}, 405, "read only"},
      {"an Origin header", atS, "GET", viaR("/qiv-mainnet/health"), {{"Origin", "http://wallet.example"}}, 405,
       "read only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest q;
    q.method = c.method;
    q.target = c.target();
    q.headers = c.headers;
    size_t before = c.localTarget.empty() ? 0 : node().count(c.localTarget);
    auto r = exchange(c.at().bridgePort(), q);
    if (c.status == 200) {
      expectJsonAnswer(r, c.body);
    } else {
      expectPlainError(r, c.status, c.body);
    }
    if (!c.localTarget.empty()) {
      EXPECT_EQ(node().count(c.localTarget), before + 1);
    }
  }
}

TEST_F(RemoteReadEndpoint, RedirectsAndRefusesHead) {
  auto r = httpGet(S().bridgePort(), "/qiv-mainnet");
  EXPECT_EQ(r.status, 307u) << r;
  EXPECT_EQ(r.header("Location"), std::optional<std::string>("/qiv-mainnet/")) << r;

  HttpRequest head;
  head.method = "HEAD";
  head.target = "/peer/" + R().id() + "/qiv-mainnet/health";
  auto h = exchange(S().bridgePort(), head);
  EXPECT_EQ(h.status, 405u) << h;
}

struct RemoteAnswerCase {
  const char* name;
  std::string target;  // at R's local node, below /qiv-mainnet
  ScriptedAnswer answer;
  unsigned status;
};

// What R's local node answers decides what S's client sees; R passes on
// only good answers, so every bad one is "peer unavailable" at S.
TEST_F(RemoteReadEndpoint, PassesOnTheRemoteAnswerOrPeerUnavailable) {
  const std::vector<RemoteAnswerCase> cases = {
      {"an answer of exactly 1,100,000 bytes", "/blocks?start=7&limit=16", ScriptedAnswer::json(jsonOfSize(1'100'000)),
       200},
      {"an answer of 1,100,001 bytes", "/blocks?start=8&limit=16", ScriptedAnswer::json(jsonOfSize(1'100'001)), 502},
      {"an answer that is not JSON", "/blocks?start=9&limit=16", ScriptedAnswer::json("no blocks"), 502},
      {"status 500", "/blocks?start=10&limit=16", ScriptedAnswer::withStatus(500, "{}"), 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node().script(local(c.target), c.answer);
    auto viaPeer = httpGet(S().bridgePort(), "/peer/" + R().id() + "/qiv-mainnet" + c.target);
    if (c.status == 200) {
      expectJsonAnswer(viaPeer, c.answer.body);
    } else {
      expectPlainError(viaPeer, c.status, "peer unavailable");
    }
  }
}

// R's local node now names another chain: R no longer serves its health,
// so S's health query fails whichever route names R.
TEST_F(RemoteReadEndpoint, ARemoteOfAnotherChainIsUnavailable) {
  node().script(local("/health"), ScriptedAnswer::json(healthDocument("qiv-testnet-v1", chainGenesis, chainCheckpoint)));
  size_t mempoolBefore = node().count(local("/mempool"));
  expectPlainError(httpGet(S().bridgePort(), "/peer/" + R().id() + "/qiv-mainnet/mempool"), 502, "peer unavailable");
  expectPlainError(httpGet(S().bridgePort(), "/qiv-mainnet/health"), 502, "peer unavailable");
  EXPECT_EQ(node().count(local("/mempool")), mempoolBefore) << "the data query ran after a failed health query";
  node().script(local("/health"), ScriptedAnswer::json(ownChainHealth("\"height\":120")));
}

// Eight reads in progress at S (held at R's local node) take every slot
// of S: a ninth is refused at once, an inbound chain-read stream to S too
// (the two share the slots), and the eight complete once released.
TEST_F(RemoteReadEndpoint, NinthReadWhileEightAreInProgressIsBusy) {
  const std::string target = "/blocks?start=11&limit=1";
  auto client = ProtocolClient::start();
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE((*client)->connect(S().address()));
  auto gate = std::make_shared<Gate>();
  node().script(local(target), ScriptedAnswer::heldBy(gate, std::string(sampleBlocks)));
  HttpRequest read;
  read.target = "/peer/" + R().id() + "/qiv-mainnet" + target;
  ParallelRequests eight;
  eight.start(S().bridgePort(), std::vector<HttpRequest>(8, read));
  bool allHeld = node().waitUntil([&](const FixtureHttp& f) { return f.held(local(target)) == 8; });
  auto ninth = httpGet(S().bridgePort(), "/peer/" + R().id() + "/qiv-mainnet/health");
  size_t mempoolBefore = node().count(local("/mempool"));
  auto inbound = (*client)->exchange(S().id(), std::string(chainReadProtocol), {frame("/mempool")});
  size_t mempoolAfter = node().count(local("/mempool"));
  gate->open();
  auto replies = eight.finish();
  ASSERT_TRUE(allHeld) << "only " << node().held(local(target)) << " reads reached R's local node";
  expectPlainError(ninth, 429, "busy");
  EXPECT_TRUE(inbound.wasReset()) << inbound;
  EXPECT_EQ(mempoolAfter, mempoolBefore) << "S served an inbound stream without a slot";
  for (const auto& r : replies) expectJsonAnswer(r, std::string(sampleBlocks));
}

}  // namespace
}  // namespace qiv::e2e
