// qivpeer's two stream protocols against js-libp2p, both ways: a js node
// serving chain-read and mining-pool is read from and sent pool requests
// through a qivpeer's bridge, and a js node queries a qivpeer that serves
// from fixture local services.
#include <gmock/gmock.h>

#include "js_qiv_peer.h"
#include "private_network.h"
#include "qivpeer/chain.h"

namespace qiv::e2e {
namespace {

namespace fs = std::filesystem;

// The "source":"js" member marks a body as the js node's own. The two blocks 5 and 6 fit the only
// blocks query in the script, start=5 and limit=2.
const std::string jsMempool = R"({"source":"js","txs":[]})";
const std::string jsBlocks = R"({"source":"js","blocks":[5,6]})";
const std::string jsPoolAnswer = R"({"source":"js","job":"j1"})";
// Used in both directions: poolRequest sends it to js by default, and the js client sends it to a
// serving qivpeer, whose pool service must then see exactly these bytes.
const std::string infoRequest = R"({"op":"info"})";

// Turns text into a JSON string by escaping quotes and backslashes, so {"op":"info"} becomes
// "{\"op\":\"info\"}". Other characters go through unchanged, so a body must hold no newline or
// other control character, or the script file would not be valid JSON.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One scripted answer of the js node: a body, a reset, or none at all.
struct JsAnswer {
  std::optional<std::string> body;  // nothing: reset (unless held)
  bool hold = false;                // read the request, never answer

  // The constructors are implicit so that the tables below can write a body or std::nullopt where
  // an answer is expected. The const char* one is needed for literals: going through std::string
  // would take two user-defined conversions, and C++ applies only one implicitly.
  JsAnswer(std::string b) : body(std::move(b)) {}
  JsAnswer(const char* b) : body(b) {}
  JsAnswer(std::nullopt_t) {}
  static JsAnswer held() {
    JsAnswer a(std::nullopt);
    a.hold = true;
    return a;
  }
  std::string text() const {
    // Checked before the body, because a held answer has no body either and would otherwise be
    // written as a reset.
    if (hold) return "{\"hold\":true}";
    return body ? "{\"body\":" + quoted(*body) + "}" : "{\"reset\":true}";
  }
};

// The js node's answers: chain-read per path (a path not named: reset), pool.
struct JsScript {
  std::vector<std::pair<std::string, JsAnswer>> reads;
  JsAnswer pool = std::nullopt;

  // Gives one JSON object, such as
  // {"chainRead":{"/mempool":{"body":"..."}},"pool":{"reset":true}}. The comma goes before each
  // entry but the first, so an empty list of reads is still valid JSON.
  std::string text() const {
    std::string out = "{\"chainRead\":{";
    for (size_t i = 0; i < reads.size(); ++i) out += (i ? "," : "") + quoted(reads[i].first) + ":" + reads[i].second.text();
    return out + "},\"pool\":" + pool.text() + "}";
  }
};

// The baseline that SetUp installs and that each failure case copies and changes in one place. The
// health document has to pass the requester's checks, or the requester would not use the js node
// at all.
JsScript wellBehaved() {
  return {{{"/health", ownChainHealth("\"impl\":\"js\"")}, {"/mempool", jsMempool}, {"/blocks?start=5&limit=2", jsBlocks}},
          jsPoolAnswer};
}

// One js node and one requester S serve the whole suite, and tests steer the js node only by
// rewriting its script file. Set-up problems are kept as text and reported by SetUp for each test:
// `skip` when the machine lacks something, `broken` when something that should have started did
// not.
class JsRemotePeer : public ::testing::Test {
 protected:
  struct World {
    fs::path dir;
    std::unique_ptr<Process> js;
    std::string jsId;
    std::unique_ptr<QivNode> requester;  // -remote and -seeds name the js node
    // The js node reads its script from `dir`, so it goes before the folder does. The error_code
    // overload keeps a failed removal from throwing out of a destructor, and `dir` is still empty
    // if mkdtemp failed.
    ~World() {
      js.reset();
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  };
  static inline std::unique_ptr<World> world;
  static inline std::string skip, broken;

  static void SetUpTestSuite() {
    if (!jsInstalled()) {
      skip = "js-libp2p is not installed (scripts/npm-deps.sh)";
      return;
    }
    // Has to come before both nodes are started, since both are meant to run inside this network.
    if (auto st = enterPrivateNetwork(); !st) {
      skip = "no private network: " + st.error().message;
      return;
    }
    world = std::make_unique<World>();
    // mkdtemp writes the final name over the X characters, so it needs a writable string, which
    // then holds the real path.
    std::string templ = (fs::temp_directory_path() / "qivpeer-js-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
      broken = "mkdtemp";
      return;
    }
    world->dir = templ;
    // The script must be on disk before the js node is started with its path.
    script(wellBehaved());
    auto js = startQivPeerJs({"serve", "--script", scriptPath().string()});
    if (!js) {
      broken = "js: " + js.error().message;
      return;
    }
    world->js = std::move(*js);
    // The first output line carries the peer ID and the listening addresses. The requester can't
    // be started earlier, because its -seeds and -remote flags are made from them.
    auto first = jsLine(*world->js, 0);
    auto addrs = first ? first->strings("addrs") : std::nullopt;
    if (!first || !first->str("peerId") || !addrs || addrs->empty()) {
      broken = "js did not start: " + (first ? first->text() : first.error().message);
      return;
    }
    world->jsId = *first->str("peerId");
    auto requester = startQivNode(1, {"-seeds=" + addrs->front(), "-remote=" + world->jsId});
    if (!requester) {
      broken = "S: " + requester.error().message;
      return;
    }
    world->requester = std::move(*requester);
  }

  // There is no world when the suite was skipped. S is stopped and checked while the js node still
  // runs; resetting the world then stops js and removes the folder.
  static void TearDownTestSuite() {
    if (!world) return;
    stopAndCheck(world->requester, "S");
    world.reset();
  }

  // Tests share the nodes, so each starts by putting the good script back, whatever the test
  // before it left. Waiting for a health answer through S shows that S accepts the js node again
  // before the test's own requests begin.
  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(broken.empty()) << broken;
    script(wellBehaved());
    auto first = readUntilAnswered(S(), "/qiv-mainnet/health");
    ASSERT_EQ(first.status, 200u) << first << "\nS:\n" << S().log() << "\njs:\n" << js().err().text();
  }

  static fs::path scriptPath() { return world->dir / "script.json"; }
  // The js node reads its script again for every request.
  static void script(const JsScript& s) { writeFile(scriptPath(), s.text()); }
  // The accessors dereference `world` without a check, so they are only for use once the suite's
  // set-up has succeeded.
  static QivNode& S() { return *world->requester; }
  static Process& js() { return *world->js; }
  static const std::string& jsId() { return world->jsId; }

  static HttpRequest poolRequest(std::string body = infoRequest) {
    HttpRequest q;
    q.method = "POST";
    q.target = "/pool/" + jsId();
    q.headers = {{"X-QIV-Pool-Bridge", "1"}, {"Content-Type", "application/json"}};
    q.body = std::move(body);
    return q;
  }
  // How many lines the js node has printed so far, to look for events
  // after this point.
  static size_t mark() { return js().out().lines().size(); }
};

TEST_F(JsRemotePeer, IsVerifiedAndReadFromAndSentPoolRequests) {
  auto peers = httpGet(S().bridgePort(), "/qiv-peers");
  // The quotes around the ID make it match as a whole JSON string, not as part of a longer one.
  EXPECT_THAT(peers.body, ::testing::HasSubstr("\"" + jsId() + "\"")) << peers;

  // Taken before the request, so an event printed for an earlier read can't satisfy the check
  // below.
  size_t from = mark();
  expectJsonAnswer(httpGet(S().bridgePort(), "/peer/" + jsId() + "/qiv-mainnet/mempool"), jsMempool);
  // The bridge's /peer/<id>/qiv-mainnet prefix is gone by the time the request reaches js, which
  // sees only the path.
  EXPECT_TRUE(jsEvent(js(), "chain-read", [](const auto& l) { return l.str("request") == "/mempool"; }, from))
      << js().out().text();

  expectJsonAnswer(httpGet(S().bridgePort(), "/qiv-mainnet/blocks?start=5&limit=2"), jsBlocks);

  // A path outside the grammar is refused before any stream is opened.
  from = mark();
  expectPlainError(httpGet(S().bridgePort(), "/peer/" + jsId() + "/qiv-mainnet/blocks?start=1&limit=17"), 404,
                   "404 page not found");
  // This valid read acts as a fence: had the refused path opened a stream, js would have printed
  // its event before this one. So the first event after the mark that is not a health read must be
  // /mempool. Health reads are left out because S may verify the peer at any moment.
  expectJsonAnswer(httpGet(S().bridgePort(), "/peer/" + jsId() + "/qiv-mainnet/mempool"), jsMempool);
  auto next = jsEvent(js(), "chain-read", [](const auto& l) { return l.str("request") != "/health"; }, from);
  ASSERT_TRUE(next) << js().out().text();
  EXPECT_EQ(next->str("request"), "/mempool") << "a stream was opened for the refused path";

  from = mark();
  // The extra spaces would be lost if the bridge parsed the body and wrote it out again.
  std::string spaced = "{ \"op\" : \"info\" }";
  expectJsonAnswer(exchange(S().bridgePort(), poolRequest(spaced)), jsPoolAnswer);
  // The nullptr becomes an empty match function, so any pool event after the mark counts.
  auto got = jsEvent(js(), "pool", nullptr, from);
  ASSERT_TRUE(got) << js().out().text();
  EXPECT_EQ(got->str("request"), spaced) << "the pool request reached js byte for byte";
}

struct JsFailureCase {
  const char* name;
  JsScript script;
  std::function<HttpRequest()> request;
  std::string error;
};

// js answers what no qivpeer would serve; S's own checks catch it.
TEST_F(JsRemotePeer, AnswersThatFailOurChecksAreNotPassedOn) {
  // Replaces the answer of a path that wellBehaved already names. A path not listed there would
  // leave the script unchanged, and the case would then test nothing.
  auto withRead = [](std::string path, JsAnswer answer) {
    JsScript s = wellBehaved();
    for (auto& [p, a] : s.reads)
      if (p == path) a = answer;
    return s;
  };
  auto withPool = [](JsAnswer answer) {
    JsScript s = wellBehaved();
    s.pool = std::move(answer);
    return s;
  };
  auto readMempool = [] {
    HttpRequest q;
    q.target = "/peer/" + jsId() + "/qiv-mainnet/mempool";
    return q;
  };
  auto readHealth = [] {
    HttpRequest q;
    q.target = "/qiv-mainnet/health";
    return q;
  };
  // Only the network name is wrong here; genesis and checkpoint are the right ones, so the name
  // alone must be enough for a refusal.
  const std::string foreign = healthDocument("qiv-testnet-v1", chainGenesis, chainCheckpoint);
  std::string upper(chainGenesis);
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Each case spoils one answer and leaves the others good, so a 502 has a single cause. With a
  // foreign health document the pool answer itself is fine, and the request must fail before the
  // pool is asked.
  const std::vector<JsFailureCase> cases = {
      {"a mempool answer that is not JSON", withRead("/mempool", "txs: none"), readMempool, "peer unavailable"},
      {"a mempool stream reset", withRead("/mempool", std::nullopt), readMempool, "peer unavailable"},
      {"a health document of another network", withRead("/health", foreign), readHealth, "peer unavailable"},
      {"a health document with an uppercase genesis",
       withRead("/health", healthDocument(chainNetwork, upper, chainCheckpoint)), readHealth, "peer unavailable"},
      {"a pool stream reset", withPool(std::nullopt), [] { return poolRequest(); }, "pool unavailable"},
      {"a pool answer that is not JSON", withPool("job j1"), [] { return poolRequest(); }, "pool unavailable"},
      {"a pool answer of 100,001 bytes", withPool(jsonOfSize(100'001)), [] { return poolRequest(); },
       "pool unavailable"},
      {"a pool request to a peer of another network", withRead("/health", foreign), [] { return poolRequest(); },
       "wrong chain or unavailable"},
      // Given up on after the requester's exchange limits (10 s, 12 s).
      {"a mempool request never answered", withRead("/mempool", JsAnswer::held()), readMempool, "peer unavailable"},
      {"a pool request never answered", withPool(JsAnswer::held()), [] { return poolRequest(); }, "pool unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    size_t from = mark();
    expectPlainError(exchange(S().bridgePort(), c.request()), 502, c.error);
    // The plain error alone does not show that js was left alone, so the lines printed since the
    // mark are searched for a pool event.
    if (c.error == "wrong chain or unavailable") {
      auto lines = js().out().lines();
      for (size_t i = from; i < lines.size(); ++i)
        EXPECT_THAT(lines[i], ::testing::Not(::testing::HasSubstr("\"event\":\"pool\""))) << "a pool stream was opened";
    }
    script(wellBehaved());
    // Verified again before the next case (a failed read renews nothing).
    ASSERT_EQ(readUntilAnswered(S(), "/qiv-mainnet/health").status, 200u);
  }
}

// A js node queries a qivpeer that serves from fixture local services,
// over each security protocol.
class JsQueriesQivpeer : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the server goes before the local services it reads
  // from.
  struct World {
    LocalServices services;
    std::unique_ptr<QivNode> server;
  };
  static inline std::unique_ptr<World> world;
  static inline std::string skip, broken;

  static void SetUpTestSuite() {
    if (!jsInstalled()) {
      skip = "js-libp2p is not installed (scripts/npm-deps.sh)";
      return;
    }
    if (auto st = enterPrivateNetwork(); !st) {
      skip = "no private network: " + st.error().message;
      return;
    }
    world = std::make_unique<World>();
    auto services = LocalServices::start();
    if (!services) {
      broken = "local services: " + services.error().message;
      return;
    }
    world->services = std::move(*services);
    // The bridge is not waited for, since these tests reach the node only through its p2p address.
    auto server = startQivNode(1, {}, std::nullopt, /*waitForBridge=*/false);
    if (!server) {
      broken = "server: " + server.error().message;
      return;
    }
    world->server = std::move(*server);
  }

  static void TearDownTestSuite() {
    if (!world) return;
    stopAndCheck(world->server, "the serving node");
    world.reset();
  }

  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(broken.empty()) << broken;
  }
};

struct JsQueryCase {
  std::string protocol;  // "chain-read" or "mining-pool"
  std::string request;
  std::optional<std::string> answer;  // nothing: the stream is reset
};

TEST_F(JsQueriesQivpeer, ReadsAndPoolRequestsOverBothSecurityProtocols) {
  // The order matters: the queries go on the command line in this order, and output line i is
  // checked against case i.
  const std::vector<JsQueryCase> cases = {
      {"chain-read", "/health", ownChainHealth("\"height\":120")},
      {"chain-read", "/mempool", std::string(sampleMempool)},
      {"chain-read", "/blocks?start=100&limit=16", std::string(sampleBlocks)},
      {"chain-read", "/health/", std::nullopt},
      {"chain-read", "/blocks?start=1&limit=17", std::nullopt},
      {"mining-pool", infoRequest, std::string(samplePoolAnswer)},
      {"mining-pool", R"({"op":"info","x":1})", std::nullopt},
  };
  std::vector<std::string> args = {"query", world->server->address()};
  for (const auto& c : cases) {
    args.push_back(c.protocol == "chain-read" ? "--read" : "--pool");
    args.push_back(c.request);
  }
  for (std::string security : {"noise", "tls"}) {
    SCOPED_TRACE(security);
    // The pool service outlives both rounds, so its record is emptied for the count below to cover
    // this security protocol alone.
    world->services.pool->forgetRequests();
    auto withSecurity = args;
    withSecurity.push_back("--security");
    withSecurity.push_back(security);
    auto js = startQivPeerJs(withSecurity);
    ASSERT_TRUE(js) << js.error().message;
    auto status = (*js)->waitExit(Millis(60'000));
    // Exit status 0 is expected even though some streams are reset: the script reports a refused
    // query as a line with "ok" false, not as a failure of its own.
    ASSERT_EQ(status, std::optional<ExitStatus>(ExitStatus::exitedWith(0))) << (*js)->out().text() << (*js)->err().text();
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.request);
      // The process has already exited, so there is nothing to wait for; a missing line is an
      // error at once.
      auto line = jsLine(**js, i, Millis(0));
      ASSERT_TRUE(line) << line.error().message;
      EXPECT_EQ(line->str("request"), c.request) << line->text();
      EXPECT_EQ(line->boolean("ok"), std::optional<bool>(c.answer.has_value())) << line->text();
      if (c.answer) {
        EXPECT_EQ(line->str("body"), c.answer) << line->text();
      }
    }
    // Two pool requests were sent. The one with the extra member "x" must be stopped by the node,
    // so the service sees only infoRequest, with the bridge header on it.
    auto seen = world->services.pool->requests();
    ASSERT_EQ(seen.size(), 1u) << "only the valid pool request reaches the pool service";
    EXPECT_EQ(seen[0].body, infoRequest);
    EXPECT_EQ(seen[0].header("X-QIV-Pool-Bridge"), std::optional<std::string>("1"));
  }
}

}  // namespace
}  // namespace qiv::e2e
