// The fixture local services themselves: other tests trust them to answer
// as scripted, keep connections alive, hold answers at a gate and record
// requests faithfully, so a fault here would hide or fake a daemon's.
#include <gmock/gmock.h>
#include <unistd.h>

#include <thread>

#include "http_client.h"
#include "netns.h"
#include "tcp_client.h"

namespace qiv::e2e {
namespace {

class FixtureLocalServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << "no private network: " << st.error().message;
    auto s = LocalServices::start();
    ASSERT_TRUE(s) << s.error().message;
    services = std::move(*s);
  }
  LocalServices services;
};

TEST_F(FixtureLocalServices, AnswersAsScriptedOnTheFixedPorts) {
  struct Case {
    uint16_t port;
    std::string method, target, body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {nodeApiPort, "GET", "/qiv-mainnet/health", "", 200, ownChainHealth("\"height\":120")},
      {nodeApiPort, "GET", "/qiv-mainnet/mempool", "", 200, std::string(sampleMempool)},
      {nodeApiPort, "GET", "/qiv-mainnet/health?", "", 404, ""},
      {poolServicePort, "POST", "/p2p-public", R"({"op":"info"})", 200, std::string(samplePoolAnswer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest q;
    q.method = c.method;
    q.target = c.target;
    q.body = c.body;
    auto r = exchange(c.port, q);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.body, c.answer) << r;
  }
  auto recorded = services.pool->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body, R"({"op":"info"})");
  EXPECT_EQ(recorded[0].header("content-length"), std::optional<std::string>("13"));
  EXPECT_EQ(services.node->count("/qiv-mainnet/health"), 1u);

  ScriptedAnswer chunked = ScriptedAnswer::json("[1,2,3]");
  chunked.chunked = true;
  services.node->script("/qiv-mainnet/mempool", chunked);
  auto r = httpGet(nodeApiPort, "/qiv-mainnet/mempool");
  EXPECT_EQ(r.header("Transfer-Encoding"), std::optional<std::string>("chunked")) << r;
  EXPECT_EQ(r.body, "[1,2,3]") << r;
}

TEST_F(FixtureLocalServices, KeepsConnectionsAliveAndHoldsAnswersAtAGate) {
  int fd = connectTo(nodeApiPort);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /qiv-mainnet/mempool HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string expected = "Content-Length: " + std::to_string(sampleMempool.size()) + "\r\n\r\n" + std::string(sampleMempool);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(writeAllTo(fd, get));
    std::string got;
    while (got.find(expected) == std::string::npos) {
      std::string more = readText(fd, 1);
      ASSERT_FALSE(more.empty()) << "connection ended after " << got;
      got += more;
    }
  }
  ::close(fd);
  EXPECT_EQ(services.node->connectionsAccepted(), 1u);

  auto gate = std::make_shared<Gate>();
  services.pool->script("/p2p-public", ScriptedAnswer::heldBy(gate, "{\"late\":true}"));
  HttpReply reply;
  std::thread client([&] {
    HttpRequest q;
    q.method = "POST";
    q.target = "/p2p-public";
    q.body = "{}";
    reply = exchange(poolServicePort, q);
  });
  EXPECT_TRUE(services.pool->waitUntil([](const FixtureHttp& f) { return f.held("/p2p-public") == 1; }));
  EXPECT_EQ(reply.status, 0u) << "answered before the gate opened";
  gate->open();
  client.join();
  EXPECT_EQ(reply.body, "{\"late\":true}") << reply;
  EXPECT_EQ(services.pool->held("/p2p-public"), 0u);
}

}  // namespace
}  // namespace qiv::e2e
