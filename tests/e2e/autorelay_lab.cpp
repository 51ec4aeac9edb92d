// Automatic relay with real daemons: four `qivpeer -relay` nodes on a
// public bridge, and a node that nothing can dial (its network drops every
// new inbound connection) but that reaches the relays itself. Once it has
// verified them, they are its relay candidates; with four of them there is
// no start-up delay, and it holds two reservations and advertises the two
// relayed addresses. A node outside reads the unreachable node's chain
// data through a relay.
#include <gmock/gmock.h>

#include <fstream>
#include <set>

#include "linked_network.h"
#include "private_network.h"

namespace qiv::e2e {
namespace {

const std::string publicBridge = "pub0";

// One daemon in a network of its own on the public bridge, with its own
// local services; torn down in the order that network needs.
struct Member {
  std::unique_ptr<LinkedNetwork> net;
  LocalServices services;
  std::unique_ptr<QivNode> node;

  ~Member() {
    if (node) {
      auto st = node->stop();
      if (st != std::optional<ExitStatus>(exit0))
        ADD_FAILURE() << "ended with " << (st ? st->describe() : "no exit") << "; log:\n" << node->log();
      node.reset();
    }
    // The services go with the thread that made them.
    if (net) net->run([this] { services = {}; });
  }

  HttpReply get(const std::string& target) {
    return net->run([&] { return httpGet(node->bridgePort(), target); });
  }
};

// Joins the bridge at `address` (with its prefix), starts local services
// and the daemon there; `prepare` runs first inside the new network.
p2p::Result<std::unique_ptr<Member>> join(const std::string& address, std::vector<std::string> flags,
                                         const std::function<std::string()>& prepare = {}) {
  auto m = std::make_unique<Member>();
  auto net = LinkedNetwork::onBridge(publicBridge, address);
  if (!net) return net.error();
  m->net = std::move(*net);
  std::string failure = m->net->run([&]() -> std::string {
    if (prepare)
      if (auto why = prepare(); !why.empty()) return why;
    auto services = LocalServices::start();
    if (!services) return "local services: " + services.error().message;
    m->services = std::move(*services);
    auto node = startQivNode(1, flags);
    if (!node) return node.error().message;
    m->node = std::move(*node);
    return {};
  });
  if (!failure.empty()) return p2p::fail(address + ": " + failure);
  return m;
}

// New inbound connections are dropped (TCP and UDP alike); what the node
// opens itself, and loopback, pass.
std::string dropNewInbound(const fs::path& dir) {
  const fs::path rules = dir / "no-inbound.nft";
  {
    std::ofstream f(rules);
    f << "table inet qivlab {\n"
         "  chain input {\n"
         "    type filter hook input priority 0; policy accept;\n"
         "    iif \"lo\" accept\n"
         "    ct state established,related accept\n"
         "    ct state new drop\n"
         "  }\n"
         "}\n";
  }
  SpawnOptions s;
  s.program = "/usr/sbin/nft";
  s.args = {"-f", rules.string()};
  auto p = Process::spawn(s);
  if (!p) return "nft: " + p.error().message;
  auto st = (*p)->waitExit();
  if (!st || *st != ExitStatus::exitedWith(0)) return "nft failed: " + (*p)->err().text();
  return {};
}

// The relays named in the relayed addresses of `doc` that end in `circuitSelf`
// (one relay may lend an address over each of its transports).
std::set<std::string> relaysLending(const std::string& doc, const std::string& circuitSelf) {
  std::set<std::string> ids;
  for (auto at = doc.find(circuitSelf); at != std::string::npos; at = doc.find(circuitSelf, at + 1)) {
    auto idStart = doc.rfind("/p2p/", at - 1);
    if (idStart == std::string::npos) continue;
    ids.insert(doc.substr(idStart + 5, at - idStart - 5));
  }
  return ids;
}

class AutoRelayLab : public DaemonTest {};

TEST_F(AutoRelayLab, AnUndiallableNodeReservesAtTwoVerifiedRelaysAndIsReadThroughOne) {
  if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << st.error().message;
  if (auto st = makeLanBridge(publicBridge); !st) GTEST_SKIP() << "no bridge: " << st.error().message;

  std::vector<std::unique_ptr<Member>> relays;
  std::string seeds;
  for (int i = 0; i < 4; ++i) {
    const std::string ip = "11.0.0." + std::to_string(21 + i);
    auto r = join(ip + "/24", {"-relay"});
    ASSERT_TRUE(r) << r.error().message;
    relays.push_back(std::move(*r));
    seeds += (seeds.empty() ? "" : ",") + std::string("/ip4/") + ip + "/tcp/" + std::to_string(p2pPortOf(1)) +
             "/p2p/" + relays.back()->node->id();
  }

  auto joined = join("11.0.0.10/24", {"-seeds=" + seeds}, [&] { return dropNewInbound(dir); });
  ASSERT_TRUE(joined) << joined.error().message;
  auto& node = *joined;
  const std::string self = node->node->id();
  auto logs = [&] {
    std::string all = "\nnode:\n" + node->node->log();
    for (size_t i = 0; i < relays.size(); ++i) all += "\nrelay " + std::to_string(i) + ":\n" + relays[i]->node->log();
    return all;
  };

  // The verification loop checks the connected relays at its second cycle,
  // a minute after start (nothing is connected yet at the first); each
  // relay then offers the hop protocol and becomes a candidate. With four
  // candidates the next request for them (at most 30 seconds on) starts
  // the reservations: two, advertised as relayed addresses through two
  // relays.
  const std::string circuitSelf = "/p2p-circuit/p2p/" + self;
  std::string doc;
  bool advertised = pollUntil([&] {
    doc = node->get("/qiv-self").body;
    return relaysLending(doc, circuitSelf).size() == 2;
  }, Millis(180'000));
  ASSERT_TRUE(advertised) << doc << logs();
  auto peers = node->get("/qiv-peers");
  for (auto& r : relays) EXPECT_THAT(peers.body, ::testing::HasSubstr(r->node->id())) << "not verified: " << peers;

  // The first relayed address, as the outside node is told it.
  auto end = doc.find(circuitSelf);
  auto start = doc.rfind('"', end) + 1;
  const std::string relayed = doc.substr(start, end + circuitSelf.size() - start);
  ASSERT_THAT(relayed, ::testing::StartsWith("/ip4/11.0.0.2")) << doc;

  // The outside node knows only the relayed address. Its -remote read
  // verifies the node (the /peer/ route serves verified peers only), then
  // the read names it.
  auto outside = join("11.0.0.30/24", {"-seeds=" + relayed, "-remote=" + self});
  ASSERT_TRUE(outside) << outside.error().message;
  HttpReply reply;
  bool verified = pollUntil([&] {
    reply = (*outside)->get("/qiv-mainnet/health");
    return reply.status == 200;
  }, Millis(60'000));
  ASSERT_TRUE(verified) << reply << "\noutside:\n" << (*outside)->node->log() << logs();
  reply = (*outside)->get("/peer/" + self + "/qiv-mainnet/health");
  EXPECT_EQ(reply.status, 200u) << reply << "\noutside:\n" << (*outside)->node->log() << logs();
  EXPECT_GE(node->services.node->count("/qiv-mainnet/health"), 1u) << "the unreachable node's own services answered";
  // It came over the relay: the only connection between the two is limited.
  auto connections = (*outside)->get("/qiv-connections");
  EXPECT_THAT(connections.body, ::testing::HasSubstr("p2p-circuit")) << connections;
}

}  // namespace
}  // namespace qiv::e2e
