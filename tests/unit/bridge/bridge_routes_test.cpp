#include "qivpeer/bridge/bridge_routes.h"

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "endpoint_fixture.h"

namespace qiv::bridge {
namespace {

using namespace qiv::bridge::testing;
using namespace std::chrono_literals;

class StaticHost final : public HostFacts {
 public:
  explicit StaticHost(p2p::PeerId id) : id_(std::move(id)) {}
  p2p::PeerId id() const override { return id_; }
  std::vector<p2p::Multiaddr> addrs() const override { return {*p2p::Multiaddr::parse("/ip4/8.8.8.8/tcp/18748")}; }
  std::vector<p2p::ConnectionInfo> connections() const override { return {}; }
  HostedRelayReservation::Status relayStatus(const HostedRelayReservation& r) const override {
    return r.status(id_, {}, std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  }

 private:
  p2p::PeerId id_;
};

// The bridge as start-up assembles it, over remotes played by the test: S
// is this node, R a peer verified 10 s ago, N one never verified, F the
// -remote peer (when given).
struct AssembledBridge {
  explicit AssembledBridge(bool withFixed = false) {
    reg.verifiedAgo(peers["R"], 10s);
    deps.host = std::make_shared<StaticHost>(peers["S"]);
    deps.reservation = &reservation;
    deps.registry = &reg.registry;
    deps.sem = std::make_shared<SlotGuard>(8);
    deps.poolSlots = std::make_shared<SlotGuard>(8);
    deps.remember = [this](const p2p::PeerId& id) { remembered.push_back(peers.nameOf(id)); };
    if (withFixed) deps.fixed = peers["F"];
    deps.query = remotes.query();
    deps.queryPool = remotes.queryPool();
    router = makeBridgeRouter(deps);
  }
  Handler handler() const {
    return [r = router](const Request& q, Response& s) { return r->serve(q, s); };
  }

  Peers peers;
  TestRegistry reg;
  FakeRemotes remotes{&peers};
  HostedRelayReservation reservation;
  std::vector<std::string> remembered;
  BridgeDeps deps;
  std::shared_ptr<const Router> router;
};

// The assembled bridge behind a real server, spoken to over loopback.
TEST(BridgeAssembly, SixRoutesInTableOrderServedOverLoopback) {
  AssembledBridge bridge;
  auto& peers = bridge.peers;
  auto& deps = bridge.deps;
  auto& router = bridge.router;
  auto& remembered = bridge.remembered;
  EXPECT_EQ(router->patterns(),
            (std::vector<std::string>{"/qiv-self", "/pool/", "/qiv-peers", "/qiv-connections", "/peer/", "/qiv-mainnet/"}));

  RunningServer srv([router](const Request& q, Response& s) { return router->serve(q, s); });
  RawClient c(srv.port());
  c.send(get("/qiv-self") + get("/qiv-peers") + get("/qiv-mainnet") + get(peers.fill("/peer/{R}/qiv-mainnet/mempool")) +
         "POST " + peers.fill("/pool/{R}") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
         "\r\nX-QIV-Pool-Bridge: 1\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"op\":\"info\"}" +
         get("/nowhere", "Connection: close\r\n"));

  auto self = c.readResponse();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->status, 200);
  EXPECT_EQ(self->header("Content-Type"), "application/json");
  EXPECT_EQ(self->header("Cache-Control"), "no-store");
  EXPECT_EQ(self->body.substr(0, 15), "{\"addresses\":[\"");
  EXPECT_NE(self->body.find("\"public_candidates\":[\"/ip4/8.8.8.8/tcp/18748/p2p/" + peers["S"].toBase58() + "\"]"),
            std::string::npos);
  EXPECT_EQ(self->body.back(), '\n');

  auto list = c.readResponse();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, "{\"peers\":[\"" + peers["R"].toBase58() + "\"]}\n");

  auto redirect = c.readResponse();
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->statusLine, "HTTP/1.1 307 Temporary Redirect");
  EXPECT_EQ(redirect->header("Location"), "/qiv-mainnet/");

  auto read = c.readResponse();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, FakeRemotes::answer("R", "/mempool"));

  auto pool = c.readResponse();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->status, 200);
  EXPECT_EQ(pool->body, "{\"ok\":true,\"who\":\"R\"}");

  auto missing = c.readResponse();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(c.closedWithoutMoreData());

  EXPECT_EQ(remembered, std::vector<std::string>{"R"});
  EXPECT_EQ(deps.sem->inUse(), 0u);
  EXPECT_EQ(deps.poolSlots->inUse(), 0u);
}

// A request as text. `host` is the Host line's value ("" sends an empty
// Host, nothing sends none); `target` may be absolute.
std::string requestText(const std::string& method, const std::string& target, std::optional<std::string> host,
                        const std::string& version = "HTTP/1.1", const std::string& fields = {},
                        const std::string& body = {}) {
  std::string text = method + " " + target + " " + version + "\r\n";
  if (host) text += "Host: " + *host + "\r\n";
  text += fields;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "Connection: close\r\n\r\n" + body;
}

const std::string kPoolFields = "X-QIV-Pool-Bridge: 1\r\nContent-Type: application/json\r\n";
const std::string kInfo = R"({"op":"info"})";

// A page whose name has been pointed at 127.0.0.1 reaches the bridge with
// its own name in Host. The status and read routes answer only loopback
// names; the pool route keeps its own, stricter rule.
TEST(BridgeAssembly, StatusAndReadRoutesAnswerOnlyLoopbackHosts) {
  AssembledBridge bridge(/*withFixed=*/true);
  RunningServer srv(bridge.handler());
  const std::string port = std::to_string(srv.port());

  struct Route {
    const char* target;
    bool pool;
    bool remote;  // an answer asks the remote peer
  } routes[] = {
      {"/qiv-self", false, false},
      {"/qiv-peers", false, false},
      {"/qiv-connections", false, false},
      {"/peer/{R}/qiv-mainnet/mempool", false, true},
      {"/qiv-mainnet/health", false, true},
      {"/pool/{R}", true, true},
  };
  struct Host {
    const char* name;
    std::optional<std::string> field;  // the Host line's value
    std::string absolute;              // put before the path: an absolute target
    std::string version;
    bool loopbackName;  // status and read routes answer
    bool poolHost;      // the pool route's rule holds
  } hosts[] = {
      {"127.0.0.1 with the port", "127.0.0.1:" + port, "", "HTTP/1.1", true, true},
      {"localhost with the port", "localhost:" + port, "", "HTTP/1.1", true, false},
      {"127.0.0.1 bare", "127.0.0.1", "", "HTTP/1.1", true, false},
      {"localhost bare", "localhost", "", "HTTP/1.1", true, false},
      {"a foreign name", "evil.example:" + port, "", "HTTP/1.1", false, false},
      {"a name starting like loopback", "127.0.0.1.evil.example:" + port, "", "HTTP/1.1", false, false},
      {"an empty Host", "", "", "HTTP/1.1", false, false},
      {"an absolute target with a foreign host", "127.0.0.1:" + port, "http://evil.example:" + port, "HTTP/1.1", false,
       false},
      {"an absolute target with a loopback host", "evil.example:" + port, "http://127.0.0.1:" + port, "HTTP/1.1", true,
       true},
      {"another port", "127.0.0.1:1", "", "HTTP/1.1", false, true},
      {"HTTP/1.0 without Host", std::nullopt, "", "HTTP/1.0", true, false},
  };
  for (const auto& route : routes) {
    for (const auto& host : hosts) {
      SCOPED_TRACE(std::string(route.target) + " from " + host.name);
      bridge.remotes.calls.clear();
      const std::string target = host.absolute + bridge.peers.fill(route.target);
      RawClient c(srv.port());
      c.send(route.pool ? requestText("POST", target, host.field, host.version, kPoolFields, kInfo)
                        : requestText("GET", target, host.field, host.version));
      auto r = c.readResponse();
      ASSERT_TRUE(r);
      const bool answered = route.pool ? host.poolHost : host.loopbackName;
      if (answered) {
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(!bridge.remotes.calls.empty(), route.remote);
      } else {
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->body, route.pool ? "local pool API only\n" : "local bridge only\n");
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
        // Refused before any remote work.
        EXPECT_EQ(bridge.remotes.calls, std::vector<std::string>{});
      }
      // An answered request gives its slot back once its answer is out.
      auto slotsTaken = [&] { return bridge.deps.sem->inUse() + bridge.deps.poolSlots->inUse(); };
      for (int i = 0; i < 2000 && slotsTaken() > 0; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(slotsTaken(), 0u);
    }
  }
}

// A refusal needs nothing of the body: it goes out at once, however much
// body the head announced, and the body that follows is skipped so the
// connection serves the next request.
TEST(BridgeAssembly, RefusalsDoNotWaitForTheAnnouncedBody) {
  AssembledBridge bridge;
  RunningServer srv(bridge.handler());
  const std::string port = std::to_string(srv.port());
  const std::string local = "127.0.0.1:" + port;
  const std::string hundred(100, 'x');

  struct Framing {
    const char* name;
    std::string field;  // announces a body
    std::string body;   // sent only after the answer
  } framings[] = {
      {"length", "Content-Length: 100\r\n", hundred},
      {"chunked", "Transfer-Encoding: chunked\r\n", "64\r\n" + hundred + "\r\n0\r\n\r\n"},
  };
  struct Case {
    const char* name;
    std::string method, target, host, fields;
    int status;
    std::string text;
  } cases[] = {
      {"pool from localhost", "POST", "/pool/{R}", "localhost:" + port, kPoolFields, 403, "local pool API only"},
      {"pool by GET", "GET", "/pool/{R}", local, kPoolFields, 403, "local pool API only"},
      {"pool without the bridge header", "POST", "/pool/{R}", local, "Content-Type: application/json\r\n", 403,
       "local pool API only"},
      {"pool to an unverified peer", "POST", "/pool/{N}", local, kPoolFields, 502, "verified peer required"},
      {"pool to this node", "POST", "/pool/{S}", local, kPoolFields, 502, "verified peer required"},
      {"POST to /qiv-self", "POST", "/qiv-self", local, "", 405, "read only"},
      {"POST to /qiv-connections", "POST", "/qiv-connections", local, "", 405, "read only"},
      {"status with an Origin", "GET", "/qiv-peers", local, "Origin: http://page.example\r\n", 405, "read only"},
      {"POST to a read route", "POST", "/peer/{R}/qiv-mainnet/health", local, "", 405, "read only"},
      {"status from a foreign host", "POST", "/qiv-self", "evil.example:" + port, "", 403, "local bridge only"},
      {"read from a foreign host", "GET", "/peer/{R}/qiv-mainnet/health", "evil.example:" + port, "", 403,
       "local bridge only"},
  };
  for (const auto& framing : framings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", body by " + framing.name);
      RawClient client(srv.port());
      const auto sent = std::chrono::steady_clock::now();
      client.send(c.method + " " + bridge.peers.fill(c.target) + " HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.fields +
                  framing.field + "\r\n");
      auto r = client.readResponse();
      const auto waited = std::chrono::steady_clock::now() - sent;
      ASSERT_TRUE(r);
      EXPECT_LT(waited, 100ms);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.text + "\n");
      EXPECT_FALSE(r->hasHeader("Connection"));
      // The body comes late, and is skipped: the next request is served.
      client.send(framing.body + get("/qiv-peers", "Connection: close\r\n"));
      auto next = client.readResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
      EXPECT_EQ(next->body.substr(0, 9), "{\"peers\":");
    }
  }
  EXPECT_EQ(bridge.remotes.calls, std::vector<std::string>{});
}

}  // namespace
}  // namespace qiv::bridge
