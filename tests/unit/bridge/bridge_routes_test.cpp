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

// The assembled bridge behind a real server, spoken to over loopback.
TEST(BridgeAssembly, SixRoutesInTableOrderServedOverLoopback) {
  Peers peers;
  TestRegistry reg;
  reg.verifiedAgo(peers["R"], 10s);
  FakeRemotes remotes{&peers};
  HostedRelayReservation reservation;
  std::vector<std::string> remembered;

  BridgeDeps deps;
  deps.host = std::make_shared<StaticHost>(peers["S"]);
  deps.reservation = &reservation;
  deps.registry = &reg.registry;
  deps.sem = std::make_shared<SlotGuard>(8);
  deps.poolSlots = std::make_shared<SlotGuard>(8);
  deps.remember = [&](const p2p::PeerId& id) { remembered.push_back(peers.nameOf(id)); };
  deps.query = remotes.query();
  deps.queryPool = remotes.queryPool();
  auto router = makeBridgeRouter(deps);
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

}  // namespace
}  // namespace qiv::bridge
