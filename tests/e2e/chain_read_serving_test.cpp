// A running qivpeer serving chain-read from a fixture local node, met by a
// raw protocol client that can send what no well-behaved requester would:
// which requests reach the local node, which answers travel back byte for
// byte, and which end in a reset.
#include <gmock/gmock.h>

#include "serving_suite.h"
#include "qivpeer/chain.h"

namespace qiv::e2e {
namespace {

const std::string chainRead(chainReadProtocol);

std::string local(std::string_view path) { return std::string(nodeApiPrefix) + std::string(path); }

class ChainReadServing : public ServingSuite<ChainReadServing> {
 public:
  // -remote names a peer that is never reachable: the bridge then answers
  // 429 exactly while every chain-read slot is taken, and 502 otherwise.
  static std::vector<std::string> serverArgs() { return {"-remote=" + strangerId()}; }
 protected:
  FixtureHttp& node() { return *world->services.node; }
  StreamEnd ask(std::vector<p2p::Bytes> writes, bool endWrite = false) {
    return exchange(chainRead, std::move(writes), endWrite);
  }
};

struct ServedCase {
  const char* name;
  std::string path;         // the request sent, one frame
  std::string localTarget;  // what the local node must be asked for
  ScriptedAnswer local;
  bool served;  // the local answer comes back whole; otherwise a reset
};

// Every request here is well-formed; the local node's answer decides.
TEST_F(ChainReadServing, ServesOnlyGoodLocalAnswersWhole) {
  const std::string extraHealth = ownChainHealth(R"("height":120,"peers":[1,2],"note":"x\u003cy")");
  const std::string foreignHealth = healthDocument("qiv-testnet-v1", chainGenesis, chainCheckpoint);
  std::string upper(chainCheckpoint);
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string upperCheckpoint = healthDocument(chainNetwork, chainGenesis, upper);
  const std::string mixedCaseNames = "{\"Network\":\"" + std::string(chainNetwork) + "\",\"GENESIS\":\"" +
                                     std::string(chainGenesis) + "\",\"checkPoint\":\"" + std::string(chainCheckpoint) + "\"}";
  const std::string numberNetwork = "{\"network\":1,\"genesis\":\"" + std::string(chainGenesis) + "\",\"checkpoint\":\"" +
                                    std::string(chainCheckpoint) + "\"}";
  // 128 bytes exactly: the longest request a server reads.
  std::string longest = "/blocks?start=" + std::string(128 - 23, '0') + "7&limit=1";
  ASSERT_EQ(longest.size(), 128u);
  ScriptedAnswer moved = ScriptedAnswer::withStatus(301, "{}");
  moved.headers = {{"Location", local("/health")}};
  ScriptedAnswer chunked = ScriptedAnswer::json(std::string(sampleMempool));
  chunked.chunked = true;

  const std::vector<ServedCase> cases = {
      {"health with extra members, byte for byte", "/health", local("/health"), ScriptedAnswer::json(extraHealth), true},
      {"health member names in any case", "/health", local("/health"), ScriptedAnswer::json(mixedCaseNames), true},
      {"health of another network", "/health", local("/health"), ScriptedAnswer::json(foreignHealth), false},
      {"health with an uppercase checkpoint", "/health", local("/health"), ScriptedAnswer::json(upperCheckpoint), false},
      {"health whose network is a number", "/health", local("/health"), ScriptedAnswer::json(numberNetwork), false},
      {"health? is not identity-checked", "/health?", local("/health?"), ScriptedAnswer::json(foreignHealth), true},
      {"mempool", "/mempool", local("/mempool"), ScriptedAnswer::json(std::string(sampleMempool)), true},
      {"mempool in a chunked body", "/mempool", local("/mempool"), chunked, true},
      {"blocks, parameters passed as written", "/blocks?limit=016&start=007", local("/blocks?limit=016&start=007"),
       ScriptedAnswer::json(std::string(sampleBlocks)), true},
      {"a request of exactly 128 bytes", longest, local(longest), ScriptedAnswer::json("[]"), true},
      {"an answer of exactly 1,100,000 bytes", "/blocks?start=1&limit=16", local("/blocks?start=1&limit=16"),
       ScriptedAnswer::json(jsonOfSize(1'100'000)), true},
      {"an answer of 1,100,001 bytes", "/blocks?start=2&limit=16", local("/blocks?start=2&limit=16"),
       ScriptedAnswer::json(jsonOfSize(1'100'001)), false},
      {"an empty body with status 200", "/mempool", local("/mempool"), ScriptedAnswer::json(""), false},
      {"a body that is not JSON", "/mempool", local("/mempool"), ScriptedAnswer::json("mempool is empty"), false},
      {"JSON followed by more text", "/mempool", local("/mempool"), ScriptedAnswer::json("{} {}"), false},
      {"status 204", "/mempool", local("/mempool"), ScriptedAnswer::withStatus(204), false},
      {"status 301, not followed", "/mempool", local("/mempool"), moved, false},
      {"status 404 with a JSON body", "/mempool", local("/mempool"), ScriptedAnswer::withStatus(404, "{}"), false},
      {"status 500 with a JSON body", "/mempool", local("/mempool"), ScriptedAnswer::withStatus(500, "{}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node().script(c.localTarget, c.local);
    size_t before = node().count(c.localTarget);
    auto end = ask({frame(c.path)});
    EXPECT_EQ(node().count(c.localTarget), before + 1) << "the local node was asked for exactly the request text";
    if (c.served) {
      EXPECT_TRUE(end.closed) << end;
      EXPECT_EQ(end.frameBody(), std::optional<std::string>(c.local.body)) << end;
    } else {
      EXPECT_TRUE(end.wasReset()) << end;
      EXPECT_TRUE(end.received.empty()) << end;
    }
  }
  node().script(local("/health"), ScriptedAnswer::json(ownChainHealth()));
  node().script(local("/mempool"), ScriptedAnswer::json(std::string(sampleMempool)));
}

struct RefusedCase {
  const char* name;
  std::vector<p2p::Bytes> writes;
  bool endWrite = false;
};

// Requests a server must refuse before asking its local node anything.
TEST_F(ChainReadServing, RefusesBadRequestsWithoutAskingTheLocalNode) {
  auto over = lengthHeader(129);
  p2p::Bytes overBody(129, 'a');
  auto twoHeaderBytes = lengthHeader(7);
  twoHeaderBytes.resize(2);
  auto halfBody = frame("/health");
  halfBody.resize(4 + 3);
  const std::vector<RefusedCase> cases = {
      {"a frame announcing 129 bytes", {over, overBody}},
      {"a frame announcing 129 bytes, nothing after", {over}},
      {"a frame announcing 0 bytes", {lengthHeader(0)}},
      {"a path outside the grammar: limit 17", {frame("/blocks?start=1&limit=17")}},
      {"a path outside the grammar: escape in the path", {frame("/heal%74h")}},
      {"a path outside the grammar: trailing slash", {frame("/health/")}},
      {"a path outside the grammar: query on health", {frame("/health?x")}},
      {"a path outside the grammar: full URL", {frame("http://127.0.0.1:18743/qiv-mainnet/health")}},
      {"the stream ends inside the header", {twoHeaderBytes}, true},
      {"the stream ends inside the body", {halfBody}, true},
      {"the stream ends before any byte", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = node().requests().size();
    auto end = ask(c.writes, c.endWrite);
    EXPECT_TRUE(end.wasReset()) << end;
    EXPECT_TRUE(end.received.empty()) << end;
    EXPECT_EQ(node().requests().size(), before) << "the local node was asked";
  }
}

// The request may arrive in pieces; the server waits for the whole frame.
TEST_F(ChainReadServing, ReadsARequestSentInPieces) {
  auto whole = frame("/mempool");
  std::vector<p2p::Bytes> pieces;
  for (uint8_t b : whole) pieces.push_back({b});
  auto end = ask(pieces);
  EXPECT_TRUE(end.closed) << end;
  EXPECT_EQ(end.frameBody(), std::optional<std::string>(sampleMempool)) << end;
}

// A local node slower than the server's 8-second limit for local requests.
TEST_F(ChainReadServing, ResetsWhenTheLocalNodeIsTooSlow) {
  ScriptedAnswer slow = ScriptedAnswer::json(std::string(sampleBlocks));
  slow.delay = Millis(9'000);
  node().script(local("/blocks?start=3&limit=1"), slow);
  auto end = ask({frame("/blocks?start=3&limit=1")});
  EXPECT_TRUE(end.wasReset()) << end;
  EXPECT_TRUE(end.received.empty()) << end;
}

// Eight requesters that open a stream and never send hold every slot
// until the server's 12-second stream deadline resets them: meanwhile a
// ninth stream is reset before its request reaches the local node, and so
// is a loopback read through the bridge (the two share the slots).
TEST_F(ChainReadServing, EightSilentRequestersHoldEverySlotUntilTheirDeadline) {
  const std::string probe = "/qiv-mainnet/health";
  HttpReply idle;
  pollUntil([&] {
    idle = httpGet(world->server->bridgePort(), probe);
    return idle.status != 0;  // the bridge is up
  });
  expectPlainError(idle, 502, "peer unavailable");

  ASSERT_EQ(world->client->openSilent(world->server->id(), chainRead, 8), 8u);
  HttpReply busy;
  EXPECT_TRUE(pollUntil([&] {
    busy = httpGet(world->server->bridgePort(), probe);
    return busy.status == 429;
  })) << busy;
  expectPlainError(busy, 429, "busy");

  size_t mempoolBefore = node().count(local("/mempool"));
  auto ninth = ask({frame("/mempool")});
  EXPECT_TRUE(ninth.wasReset()) << ninth;
  EXPECT_EQ(node().count(local("/mempool")), mempoolBefore) << "the ninth request reached the local node";

  auto silent = world->client->endOfSilent();
  ASSERT_EQ(silent.size(), 8u);
  for (const auto& s : silent) {
    EXPECT_TRUE(s.wasReset()) << s;
    EXPECT_TRUE(s.received.empty()) << s;
  }

  // The slots are back.
  auto after = ask({frame("/mempool")});
  EXPECT_EQ(after.frameBody(), std::optional<std::string>(sampleMempool)) << after;
  expectPlainError(httpGet(world->server->bridgePort(), probe), 502, "peer unavailable");
}

}  // namespace
}  // namespace qiv::e2e
