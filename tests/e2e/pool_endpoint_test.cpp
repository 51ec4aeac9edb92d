// The bridge's pool route, end to end: local mining software posts to the
// bridge of a requesting qivpeer S, which relays to the pool service of a
// verified serving qivpeer R (fixture services). S verifies R first by a
// read through its fixed remote, as in the read endpoint tests.
#include <gmock/gmock.h>

#include "private_network.h"
#include "protocol_client.h"
#include "qivpeer/chain.h"

namespace qiv::e2e {
namespace {

// The suite runs one set of daemons and fixture services for all its tests, posts requests to S's
// bridge port and checks both ends: the reply S gives and what R's pool service recorded. Start-up
// leaves its outcome in static members, and SetUp turns that into a skip, a failure or a ready
// world before each test body. Because the daemons live on between tests, SetUp sets the pool
// answer afresh and clears the recorded requests. A test that changes another service's answer has
// to put it back itself.
const std::string infoRequest = R"({"op":"info"})";
const std::string pool(poolTarget);

class PoolBridgeEndpoint : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so S goes before R and both before the services they
  // call, even after a start that got only halfway.
  struct World {
    LocalServices services;
    std::unique_ptr<QivNode> remote;     // R
    std::unique_ptr<QivNode> requester;  // S: -remote and -seeds name R
  };
  static inline std::unique_ptr<World> world;
  // A namespace that can't be entered skips the tests; a service or daemon that fails to start
  // afterwards fails them. Both stay empty after a good start.
  static inline std::string skip, broken;

  static void SetUpTestSuite() {
    // This has to come first: the services and daemons use fixed ports, which are free for certain
    // only inside the suite's own namespace.
    if (auto st = enterPrivateNetwork(); !st) {
      skip = st.error().message;
      return;
    }
    // Set before anything is started, so that TearDownTestSuite also stops R when S fails to
    // start.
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
    // R has to be running by now, since S's flags carry its address and ID. Index 2 gives S the
    // ports 20002 and 21002, beside R's 20001 and 21001.
    auto requester =
        startQivNode(2, {"-seeds=" + world->remote->address(), "-remote=" + world->remote->id()});
    if (!requester) {
      broken = "S: " + requester.error().message;
      return;
    }
    world->requester = std::move(*requester);
  }

  static void TearDownTestSuite() {
    if (!world) return;
    stopAndCheck(world->requester, "S");
    stopAndCheck(world->remote, "R");
    world.reset();
  }

  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << "no private network: " << skip;
    // Ends SetUp before S() or R() can dereference a node that never started; after a fatal
    // failure here the test body does not run.
    ASSERT_TRUE(broken.empty()) << broken;
    auto first = readUntilAnswered(S(), "/qiv-mainnet/health");
    ASSERT_EQ(first.status, 200u) << first << "\nS:\n" << S().log() << "\nR:\n" << R().log();
    // Undoes what an earlier test scripted, such as a hang-up or a 100,000-byte answer.
    service().script(pool, ScriptedAnswer::json(std::string(samplePoolAnswer)));
    service().forgetRequests();
  }

  static QivNode& R() { return *world->remote; }
  static QivNode& S() { return *world->requester; }
  FixtureHttp& service() { return *world->services.pool; }
  FixtureHttp& node() { return *world->services.node; }

  // A request as local pool software sends it.
  static HttpRequest poolRequest(std::string peer, std::string body = infoRequest) {
    HttpRequest q;
    q.method = "POST";
    // The peer is put in unchecked, so an empty one gives "/pool/", which the "no peer" case
    // relies on.
    q.target = "/pool/" + peer;
    q.headers = {{"X-QIV-Pool-Bridge", "1"}, {"Content-Type", "application/json"}};
    q.body = std::move(body);
    return q;
  }
};

// Status 200 selects the JSON check against the whole body; any other status selects the
// plain-text check, which adds the closing newline itself, so error texts stand here without one.
struct PoolCase {
  const char* name;
  std::function<HttpRequest()> request;
  unsigned status;
  std::string body;  // the pool's answer, or the error text
};

HttpRequest with(HttpRequest q, const std::function<void(HttpRequest&)>& change) {
  change(q);
  return q;
}

// Names are compared exactly. From the two headers of poolRequest, setting "Content-Type" replaces
// a value and leaves two, while setting "Origin" appends a third.
void setHeader(HttpRequest& q, const std::string& name, const std::string& value) {
  for (auto& [n, v] : q.headers)
    if (n == name) {
      v = value;
      return;
    }
  q.headers.emplace_back(name, value);
}

void dropHeader(HttpRequest& q, const std::string& name) {
  std::erase_if(q.headers, [&](const auto& h) { return h.first == name; });
}

TEST_F(PoolBridgeEndpoint, AnswersEveryKindOfPoolRequest) {
  const std::string ok(samplePoolAnswer);
  const std::string stranger = strangerId();
  auto good = [] { return poolRequest(R().id()); };
  // Both functions are captured by value because the returned closure is called later, in the
  // loop, when the parameter f is long gone.
  auto changed = [good](std::function<void(HttpRequest&)> f) { return [good, f] { return with(good(), f); }; };
  // infoRequest is 13 bytes, so 2035 spaces bring it to 2048 and 2036 to 2049. JSON allows
  // trailing whitespace, so the two bodies differ in length alone.
  std::string longest = infoRequest + std::string(2048 - infoRequest.size(), ' ');
  std::string over = infoRequest + std::string(2049 - infoRequest.size(), ' ');
  const std::vector<PoolCase> cases = {
      {"a well-formed request", good, 200, ok},
      {"an empty Origin passes", changed([](HttpRequest& q) { setHeader(q, "Origin", ""); }), 200, ok},
      {"a lone question mark is no query", changed([](HttpRequest& q) { q.target += "?"; }), 200, ok},
      {"header names in any case", changed([](HttpRequest& q) {
         // The list is replaced whole: setHeader matches exact spelling and would add the
         // lower-case names beside the originals.
         q.headers = {{"x-qiv-pool-bridge", "1"}, {"content-type", "application/json"}};
       }), 200, ok},
      {"a body of exactly 2048 bytes", [=] { return poolRequest(R().id(), longest); }, 200, ok},
      {"the peer in CID form", [] { return poolRequest(p2p::PeerId::parse(R().id())->toCidBase32()); }, 200, ok},
      {"GET", changed([](HttpRequest& q) { q.method = "GET"; }), 403, "local pool API only"},
      {"post in lower case", changed([](HttpRequest& q) { q.method = "post"; }), 403, "local pool API only"},
      {"Host localhost", changed([](HttpRequest& q) { setHeader(q, "Host", "localhost:" + std::to_string(S().bridgePort())); }),
       403, "local pool API only"},
      {"Host without a port", changed([](HttpRequest& q) { setHeader(q, "Host", "127.0.0.1"); }), 403,
       "local pool API only"},
      {"an Origin", changed([](HttpRequest& q) { setHeader(q, "Origin", "http://127.0.0.1"); }), 403,
       "local pool API only"},
      {"no bridge header", changed([](HttpRequest& q) { dropHeader(q, "X-QIV-Pool-Bridge"); }), 403,
       "local pool API only"},
      {"bridge header not 1", changed([](HttpRequest& q) { setHeader(q, "X-QIV-Pool-Bridge", "true"); }), 403,
       "local pool API only"},
      {"a charset on the content type",
       changed([](HttpRequest& q) { setHeader(q, "Content-Type", "application/json; charset=utf-8"); }), 403,
       "local pool API only"},
      {"a query", changed([](HttpRequest& q) { q.target += "?x=1"; }), 403, "local pool API only"},
      {"no peer", [] { return poolRequest(""); }, 502, "verified peer required"},
      {"a trailing slash after the peer", changed([](HttpRequest& q) { q.target += "/"; }), 502,
       "verified peer required"},
      {"the node's own ID", [] { return poolRequest(S().id()); }, 502, "verified peer required"},
      {"an unverified peer", [=] { return poolRequest(stranger); }, 502, "verified peer required"},
      {"an ID that does not decode", [] { return poolRequest("not-an-id"); }, 502, "verified peer required"},
      {"a body of 2049 bytes", [=] { return poolRequest(R().id(), over); }, 400, "bad pool request"},
      {"an empty object", [] { return poolRequest(R().id(), "{}"); }, 400, "bad pool request"},
      {"info with a further member", [] { return poolRequest(R().id(), R"({"op":"info","x":1})"); }, 400,
       "bad pool request"},
      {"no body", [] { return poolRequest(R().id(), ""); }, 400, "bad pool request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's request, so that the count of one, or of none, speaks for this
    // case alone.
    service().forgetRequests();
    auto q = c.request();
    auto r = exchange(S().bridgePort(), q);
    if (c.status == 200) {
      expectJsonAnswer(r, c.body);
      auto seen = service().requests();
      // Fatal, because the checks below index seen[0].
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].body, q.body) << "the request reaches R's pool service byte for byte";
      EXPECT_EQ(seen[0].header("X-QIV-Pool-Bridge"), std::optional<std::string>("1"));
      EXPECT_EQ(seen[0].header("Content-Type"), std::optional<std::string>("application/json"));
    } else {
      expectPlainError(r, c.status, c.body);
      EXPECT_TRUE(service().requests().empty()) << "R's pool service was called";
    }
  }
}

// The request's host may come from an absolute request target.
TEST_F(PoolBridgeEndpoint, TakesTheHostOfAnAbsoluteTarget) {
  auto q = poolRequest(R().id());
  // The port has to be S's own bridge port, as the authority in the target now stands for the
  // request's host.
  q.target = "http://127.0.0.1:" + std::to_string(S().bridgePort()) + "/pool/" + R().id();
  expectJsonAnswer(exchange(S().bridgePort(), q), std::string(samplePoolAnswer));
}

struct PoolFailureCase {
  const char* name;
  ScriptedAnswer answer;
};

// Whatever goes wrong at R's pool service, S's client learns only this.
TEST_F(PoolBridgeEndpoint, AnyRemotePoolFailureIsPoolUnavailable) {
  ScriptedAnswer found = ScriptedAnswer::withStatus(302, "{}");
  // The redirect must not be followed or passed on: the client gets the same 502 as for the other
  // failures.
  found.headers = {{"Location", "/p2p-public-elsewhere"}};
  const std::vector<PoolFailureCase> cases = {
      {"status 500", ScriptedAnswer::withStatus(500, R"({"error":"down"})")},
      {"status 400 with a JSON error", ScriptedAnswer::withStatus(400, R"({"error":"bad share"})")},
      {"status 302", found},
      {"an answer that is not JSON", ScriptedAnswer::json("accepted")},
      {"an empty answer", ScriptedAnswer::json("")},
      {"an answer of 100,001 bytes", ScriptedAnswer::json(jsonOfSize(100'001))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().script(pool, c.answer);
    auto r = exchange(S().bridgePort(), poolRequest(R().id()));
    expectPlainError(r, 502, "pool unavailable");
    EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("error"))) << "the pool's document leaked";
  }
  // One byte less than the refused answer above passes whole. It also shows that the six failures
  // did not cost R its standing as a verified peer.
  service().script(pool, ScriptedAnswer::json(jsonOfSize(100'000)));
  expectJsonAnswer(exchange(S().bridgePort(), poolRequest(R().id())), jsonOfSize(100'000));
}

// R's pool service answers a request, then reads the next one on the same
// kept-alive connection and hangs up without an answer. It may have acted
// on that request, so R never sends it again, and S's client hears that
// the pool is unavailable.
TEST_F(PoolBridgeEndpoint, PoolRequestLostWithItsConnectionIsNotSentAgain) {
  expectJsonAnswer(exchange(S().bridgePort(), poolRequest(R().id())), std::string(samplePoolAnswer));
  // Read after the first answer, so the connection now kept alive is already counted.
  const uint64_t connections = service().connectionsAccepted();
  ScriptedAnswer gone;
  gone.hangUp = true;
  service().script(pool, gone);
  // Without this the first request would count too, and the check below would see two.
  service().forgetRequests();
  auto r = exchange(S().bridgePort(), poolRequest(R().id()));
  expectPlainError(r, 502, "pool unavailable");
  EXPECT_EQ(service().count(pool), 1u) << "the pool service saw the request more than once";
  // One request and no new connection together show that it went out on the old connection and was
  // not repeated on a fresh one.
  EXPECT_EQ(service().connectionsAccepted(), connections) << "not sent on the kept-alive connection alone";
}

// R's local node now names another chain: S's health query fails and no
// pool stream is opened.
TEST_F(PoolBridgeEndpoint, ARemoteOfAnotherChainGetsNoPoolRequest) {
  std::string health(nodeApiPrefix);
  health += "/health";
  node().script(health, ScriptedAnswer::json(healthDocument("qiv-mainnet-v1", chainGenesis, std::string(64, '0'))));
  auto r = exchange(S().bridgePort(), poolRequest(R().id()));
  // Restored before the checks, since SetUp does not reset the node's answers and its health read
  // in the next test needs a 200.
  node().script(health, ScriptedAnswer::json(ownChainHealth("\"height\":120")));
  expectPlainError(r, 502, "wrong chain or unavailable");
  EXPECT_TRUE(service().requests().empty()) << "R's pool service was called";
}

// Eight pool requests in progress at S (held at R's pool service) take
// every pool slot of S: a ninth is refused at once, and so is an inbound
// pool stream to S.
TEST_F(PoolBridgeEndpoint, NinthRequestWhileEightAreInProgressIsBusy) {
  auto client = ProtocolClient::start();
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE((*client)->connect(S().address()));
  auto gate = std::make_shared<Gate>();
  service().script(pool, ScriptedAnswer::heldBy(gate, std::string(samplePoolAnswer)));
  ParallelRequests eight;
  eight.start(S().bridgePort(), std::vector<HttpRequest>(8, poolRequest(R().id())));
  // Without this wait the ninth request could overtake one of the eight and take a slot itself.
  bool allHeld = service().waitUntil([](const FixtureHttp& f) { return f.held(pool) == 8; });
  auto ninth = exchange(S().bridgePort(), poolRequest(R().id()));
  auto inbound = (*client)->exchange(S().id(), std::string(poolProtocol), {frame(infoRequest)});
  // Opened before finish(), which joins the threads and would otherwise wait on answers still
  // held.
  gate->open();
  auto replies = eight.finish();
  // Checked only now: returning earlier would leave the gate shut while the destructor of eight
  // joins its threads.
  ASSERT_TRUE(allHeld) << "only " << service().held(pool) << " requests reached R's pool service";
  expectPlainError(ninth, 429, "busy");
  EXPECT_TRUE(inbound.wasReset()) << inbound;
  for (const auto& r : replies) expectJsonAnswer(r, std::string(samplePoolAnswer));
  EXPECT_EQ(service().count(pool), 8u) << "the ninth request or the inbound stream reached a pool service";
}

// Inbound pool streams and bridge pool requests draw on the same eight
// slots: eight silent inbound streams at S leave none for S's bridge until
// S's 15-second stream deadline resets them.
TEST_F(PoolBridgeEndpoint, InboundPoolStreamsAndBridgeRequestsShareTheSlots) {
  auto client = ProtocolClient::start();
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE((*client)->connect(S().address()));
  // All eight have to be open, or a free slot would let the bridge request through.
  ASSERT_EQ((*client)->openSilent(S().id(), std::string(poolProtocol), 8), 8u);
  auto refused = exchange(S().bridgePort(), poolRequest(R().id()));
  // Collects the ends of the silent streams before the last request, which needs a slot they have
  // given back.
  auto silent = (*client)->endOfSilent();
  expectPlainError(refused, 429, "busy");
  EXPECT_TRUE(service().requests().empty()) << "R's pool service was called";
  ASSERT_EQ(silent.size(), 8u);
  for (const auto& end : silent) EXPECT_TRUE(end.wasReset()) << end;
  expectJsonAnswer(exchange(S().bridgePort(), poolRequest(R().id())), std::string(samplePoolAnswer));
}

}  // namespace
}  // namespace qiv::e2e
