// qivpeer behind a NAT router whose gateway is Debian's real miniupnpd:
// the node maps its TCP and QUIC listen ports (over UPnP IGD, or over
// NAT-PMP), advertises the mapped addresses, a peer on the public side
// reaches it there over both transports, and the mappings leave the
// gateway's table when the node stops. Without a gateway, and with one
// that refuses every mapping or answers nonsense, the node runs and says
// at most one line.
//
// With relays on the public side (which are AutoNAT servers too), what
// follows from reachability: the mapped node is judged public, lets its
// relays go and serves the DHT; behind the same NAT without a gateway it
// keeps a relay and stays a DHT client.
#include <gmock/gmock.h>

#include "daemon_output.h"
#include "host_runner.h"
#include "kad_query.h"
#include "nat_lab.h"
#include "p2p/protocols/autonat/dial_back_policy.h"
#include "p2p/protocols/autonat/reachability.h"
#include "p2p/protocols/holepunch/holepunch_message.h"
#include "private_network.h"
#include "punch_lab_steps.h"

namespace qiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kNode = 1;

std::string portText() { return std::to_string(p2pPortOf(kNode)); }

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> mappingLines(QivNode& node) {
  std::vector<std::string> out;
  for (const auto& m : messagesOf(node.process().err().lines()))
    if (m.starts_with("Port mapping")) out.push_back(m);
  return out;
}

// A peer on the public side, listening on its public address so that its
// QUIC dials leave from there.
std::unique_ptr<interop::HostRunner> publicPeer() {
  auto o = interop::hostOptions();
  o.listenAddrs = {*p2p::Multiaddr::parse(std::string("/ip4/") + NatLab::kPublicPeerIp + "/tcp/0"),
                   *p2p::Multiaddr::parse(std::string("/ip4/") + NatLab::kPublicPeerIp + "/udp/0/quic-v1")};
  auto r = interop::HostRunner::start(std::move(o));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? std::move(*r) : nullptr;
}

p2p::Status dialOnly(interop::HostRunner& peer, const std::string& id, const std::string& addr) {
  auto pid = p2p::PeerId::parse(id);
  auto ma = p2p::Multiaddr::parse(addr);
  if (!pid || !ma) return p2p::fail("bad peer address " + addr);
  p2p::PeerInfo info{*pid, {*ma}};
  auto r = peer.run<bool>([info](p2p::host::Host& h) -> p2p::Task<p2p::Result<bool>> {
    auto st = co_await h.connect(p2p::Context::background().withTimeout(std::chrono::seconds(20)), info);
    if (!st) co_return st.error();
    co_return true;
  });
  if (!r) return r.error();
  return {};
}

// As many relays as one round of AutoNAT asks, so that one round can
// reach a verdict.
constexpr size_t kRelays = p2p::autonat::kServersPerRound;

// Relays on the public side at 11.0.0.21, .22, ...: each a `qivpeer
// -relay` (an AutoNAT server as well) in a network of its own.
struct PublicRelays {
  std::vector<std::unique_ptr<LinkedNetwork>> nets;
  std::vector<std::unique_ptr<QivNode>> nodes;
  std::vector<std::string> ips;

  ~PublicRelays() {
    for (size_t i = 0; i < nodes.size(); ++i) nets[i]->run([&] { nodes[i].reset(); });
  }
  p2p::Status start(const std::string& bridge, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const std::string ip = "11.0.0." + std::to_string(21 + i);
      auto net = LinkedNetwork::onBridge(bridge, ip + "/24");
      if (!net) return net.error();
      nets.push_back(std::move(*net));
      auto node = nets.back()->run([] { return startQivNode(kNode, {"-relay"}); });
      if (!node) return p2p::fail("relay " + ip + ": " + node.error().message);
      nodes.push_back(std::move(*node));
      ips.push_back(ip);
    }
    return {};
  }
  // The -relays value that names them all.
  std::string flag() const {
    std::string v;
    for (size_t i = 0; i < nodes.size(); ++i)
      v += (v.empty() ? "" : ",") + std::string("/ip4/") + ips[i] + "/tcp/" + portText() + "/p2p/" + nodes[i]->id();
    return v;
  }
  std::string logs() const {
    std::string all;
    for (size_t i = 0; i < nodes.size(); ++i) all += "\n--- relay " + ips[i] + ":\n" + nodes[i]->log();
    return all;
  }
};

class PortMappingLab : public ::testing::Test {
 protected:
  static inline std::string skip;
  static void SetUpTestSuite() {
    if (auto st = enterPrivateNetwork(); !st) skip = st.error().message;
  }
  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << "no private networks: " << skip;
  }

  // The lab, the node in it and the relays beside it; the node goes
  // before its network, the relays before the lab's bridge.
  struct World {
    std::unique_ptr<NatLab> lab;
    std::unique_ptr<QivNode> node;
    PublicRelays relays;
    ~World() {
      if (node) lab->node().run([this] { node.reset(); });
    }
  };

  static std::string selfDocument(World& w) {
    return w.lab->node().run([&] { return httpGet(w.node->bridgePort(), "/qiv-self").body; });
  }

  void startWorld(World& w, const NatLabOptions& o, size_t relays = 0) {
    auto lab = NatLab::create(o);
    ASSERT_TRUE(lab) << lab.error().message;
    w.lab = std::move(*lab);
    std::vector<std::string> flags;
    if (relays > 0) {
      auto st = w.relays.start(w.lab->publicBridge(), relays);
      ASSERT_TRUE(st) << st.error().message;
      flags.push_back("-relays=" + w.relays.flag());
    }
    auto node = w.lab->node().run([&] { return startQivNode(kNode, flags); });
    ASSERT_TRUE(node) << node.error().message;
    w.node = std::move(*node);
  }
};

TEST_F(PortMappingLab, TheNodeMapsItsPortsAdvertisesThemAndRemovesThemAtExit) {
  struct Case {
    std::string gateway;
    NatLabOptions options;
  } cases[] = {
      {"UPnP", {.upnp = true}},
      {"NAT-PMP", {.natpmp = true}},
  };
  const std::string tcpMapped = std::string("/ip4/") + NatLab::kRouterPublicIp + "/tcp/" + portText();
  const std::string quicMapped = std::string("/ip4/") + NatLab::kRouterPublicIp + "/udp/" + portText() + "/quic-v1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway);
    World w;
    startWorld(w, c.options);
    if (HasFatalFailure()) return;
    auto& node = *w.node;

    std::string self;
    bool advertised = pollUntil([&] {
      self = selfDocument(w);
      return self.find(tcpMapped) != std::string::npos && self.find(quicMapped) != std::string::npos;
    });
    ASSERT_TRUE(advertised) << self << "\nnode:\n" << node.log() << "\ngateway:\n" << w.lab->gatewayLog();
    EXPECT_THAT(mappingLines(node), ::testing::Each(HasSubstr("via " + c.gateway)));

    // In the gateway's table: a forward to the node's port, one for TCP
    // and one for UDP.
    const std::string forward = std::string("dnat ip to ") + NatLab::kNodeIp + ":" + portText();
    auto rules = w.lab->routerRules();
    ASSERT_TRUE(rules) << rules.error().message;
    EXPECT_EQ(occurrences(*rules, forward), 2u) << *rules;

    // A public peer reaches the node at the mapped addresses, and the node
    // sees it come from its public address (forwarded, not relayed).
    std::vector<std::unique_ptr<interop::HostRunner>> peers;  // one per transport
    for (const auto& addr : {tcpMapped, quicMapped}) {
      SCOPED_TRACE(addr);
      peers.push_back(publicPeer());
      ASSERT_TRUE(peers.back());
      auto st = dialOnly(*peers.back(), node.id(), addr + "/p2p/" + node.id());
      EXPECT_TRUE(st) << st.error().message << "\nnode:\n" << node.log();
    }
    auto connections = w.lab->node().run([&] { return httpGet(node.bridgePort(), "/qiv-connections").body; });
    EXPECT_THAT(connections, HasSubstr(std::string("\"remote\":\"/ip4/") + NatLab::kPublicPeerIp + "/tcp/"));
    EXPECT_THAT(connections, HasSubstr(std::string("\"remote\":\"/ip4/") + NatLab::kPublicPeerIp + "/udp/"));

    // Stopped, the node takes its mappings with it.
    auto status = w.lab->node().run([&] { return node.stop(); });
    EXPECT_EQ(status, std::optional<ExitStatus>(exit0)) << node.log();
    auto after = w.lab->routerRules();
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(occurrences(*after, forward), 0u) << *after << "\ngateway:\n" << w.lab->gatewayLog();
  }
}

// No gateway at all (a plain NAT), one whose rules refuse every mapping,
// or one that answers nonsense: nothing mapped, nothing advertised beyond the node's own
// addresses, at most one log line, and the node serves on.
TEST_F(PortMappingLab, WithoutAHelpfulGatewayTheNodeGoesOnQuietly) {
  struct Case {
    std::string why;
    NatLabOptions options;
    size_t lines;
  } cases[] = {
      {"no gateway", {}, 0},
      {"UPnP refusing every mapping", {.upnp = true, .refuseAll = true}, 1},
      {"NAT-PMP refusing every mapping", {.natpmp = true, .refuseAll = true}, 1},
      {"NAT-PMP answered with nonsense", {.garbageNatPmp = true}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    World w;
    startWorld(w, c.options);
    if (HasFatalFailure()) return;
    auto& node = *w.node;
    // A search and a NAT-PMP probe take a few seconds at most; a refusal
    // comes right after.
    if (c.lines > 0) {
      EXPECT_TRUE(pollUntil([&] { return !mappingLines(node).empty(); })) << node.log();
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(mappingLines(node).size(), c.lines) << node.log();
    auto self = selfDocument(w);
    EXPECT_THAT(self, HasSubstr(NatLab::kNodeIp)) << "the bridge stopped answering";
    EXPECT_THAT(self, Not(HasSubstr(NatLab::kRouterPublicIp)));
    auto status = w.lab->node().run([&] { return node.stop(); });
    EXPECT_EQ(status, std::optional<ExitStatus>(exit0)) << node.log();
  }
}

// Relays at hand, and reachable at its mapped address: the relays'
// dial-backs judge the node public, so it gives up automatic relay (no
// relayed address, no reservation) and answers DHT requests from the
// public side, announcing the DHT protocol in identify.
TEST_F(PortMappingLab, AMappedNodeIsPublicHoldsNoRelayAndServesTheDht) {
  World w;
  startWorld(w, {.upnp = true}, kRelays);
  if (HasFatalFailure()) return;
  auto& node = *w.node;
  const std::string tcpMapped = std::string("/ip4/") + NatLab::kRouterPublicIp + "/tcp/" + portText();
  auto client = ProtocolClient::start();
  ASSERT_TRUE(client) << client.error().message;

  // The first AutoNAT round comes kFirstCheck after the start; dial-backs
  // that get through answer at once.
  const Millis verdictWait = std::chrono::duration_cast<Millis>(p2p::autonat::kFirstCheck) + Millis(45'000);
  const std::string target = strangerId();
  std::string self, error = "not connected";
  bool connected = false, sawRelayed = false;
  bool settled = pollUntil([&] {
    std::this_thread::sleep_for(Millis(200));
    self = selfDocument(w);
    const bool relayed = self.find("/p2p-circuit") != std::string::npos;
    sawRelayed = sawRelayed || relayed;
    if (self.find(tcpMapped) == std::string::npos) return false;
    if (!connected) connected = bool((*client)->connect(tcpMapped + "/p2p/" + node.id()));
    if (!connected) return false;
    (void)findNode(**client, node.id(), target, &error);
    return error.empty() && !relayed;
  }, verdictWait);
  ASSERT_TRUE(settled) << "FIND_NODE: " << error << "\n/qiv-self: " << self << "\nrelayed meanwhile: " << sawRelayed
                       << "\nnode:\n" << node.log() << w.relays.logs();

  EXPECT_TRUE(pollUntil([&] { return p2p::kad::announcesOurDht((*client)->protocolsOf(node.id())); }))
      << "identify never listed " << p2p::kad::kProtocolId;
  // And it stays so: no relay comes back while the node is public.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  self = selfDocument(w);
  EXPECT_THAT(self, Not(HasSubstr("/p2p-circuit")));
  EXPECT_THAT(self, HasSubstr(tcpMapped));
  EXPECT_THAT(self, HasSubstr("\"state\":\"NOT_CONFIGURED\""));
  (void)findNode(**client, node.id(), target, &error);
  EXPECT_EQ(error, "");
  auto status = w.lab->node().run([&] { return node.stop(); });
  EXPECT_EQ(status, std::optional<ExitStatus>(exit0)) << node.log();
}

// The same relays, but no gateway: nobody outside can reach the node, so
// it holds a relay, and once the relays' dial-backs have all had time to
// fail it is still a DHT client: identify over the relayed connection
// lists no DHT protocol.
TEST_F(PortMappingLab, WithoutAGatewayTheNodeKeepsARelayAndServesNoDht) {
  World w;
  startWorld(w, {}, kRelays);
  if (HasFatalFailure()) return;
  auto& node = *w.node;
  const auto started = std::chrono::steady_clock::now();
  std::string self;
  std::optional<std::string> relayed;
  ASSERT_TRUE(pollUntil([&] {
    self = selfDocument(w);
    relayed = relayedAddressOf(self, node.id());
    return relayed.has_value();
  }, Millis(30'000))) << self << "\nnode:\n" << node.log() << w.relays.logs();

  auto client = ProtocolClient::start();
  ASSERT_TRUE(client) << client.error().message;
  auto st = (*client)->connect(*relayed, true);
  ASSERT_TRUE(st) << st.error().message << "\nnode:\n" << node.log();
  // Past the first AutoNAT round and the longest its dial-backs may take.
  const auto verdictDone = started + p2p::autonat::kFirstCheck + p2p::autonat::ServiceLimits{}.dialTimeout +
                           std::chrono::seconds(5);
  std::vector<std::string> protocols;
  while (std::chrono::steady_clock::now() < verdictDone) {
    protocols = (*client)->protocolsOf(node.id());
    ASSERT_FALSE(p2p::kad::announcesOurDht(protocols)) << "serves the DHT behind a NAT\nnode:\n" << node.log();
    std::this_thread::sleep_for(Millis(500));
  }
  protocols = (*client)->protocolsOf(node.id());
  EXPECT_THAT(protocols, ::testing::Contains(std::string(p2p::holepunch::kProtocolId))) << "no identify came in";
  EXPECT_FALSE(p2p::kad::announcesOurDht(protocols));
  self = selfDocument(w);
  EXPECT_TRUE(relayedAddressOf(self, node.id())) << "lost its relay: " << self;
  auto status = w.lab->node().run([&] { return node.stop(); });
  EXPECT_EQ(status, std::optional<ExitStatus>(exit0)) << node.log();
}

}  // namespace
}  // namespace qiv::e2e
