// Hole punching between real daemons behind real (nftables) NATs: the
// lab's routers map ports as their kind says; two nodes behind
// endpoint-independent NATs, reachable at first only through a relay,
// end up with a direct connection, over QUIC and over TCP, and read each
// other's chain data over it;
// two behind symmetric NATs stay relayed and are still read through the
// relay.
#include <gmock/gmock.h>

#include "nat_lab_topology.h"
#include "private_network.h"
#include "punch_lab_steps.h"

namespace qiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::Field;

class HolePunchLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << "no private networks: " << st.error().message;
  }

  std::unique_ptr<NatTopology> makeLab(std::vector<NatKind> sites, int relays) {
    NatTopologyOptions o;
    o.program = daemonBinary();
    o.relays = relays;
    o.sites = std::move(sites);
    auto lab = NatTopology::create(o);
    EXPECT_TRUE(lab) << lab.error().message;
    return lab ? std::move(*lab) : nullptr;
  }

  std::string logs(NatTopology& lab, std::initializer_list<LabPeer*> peers) {
    std::string all;
    for (auto* p : peers)
      if (p) all += "\n--- " + p->id() + ":\n" + p->log();
    for (size_t i = 0; i < lab.relayCount(); ++i) all += "\n--- relay " + std::to_string(i) + ":\n" + lab.relay(i).log();
    return all;
  }

  // A read by `reader` (started with -remote naming `target`): the fixed
  // route first, which verifies the target, then the /peer/ route.
  void expectRead(LabPeer& reader, LabPeer& target, const std::string& why) {
    HttpReply reply;
    bool verified = pollUntil([&] {
      reply = reader.get("/qiv-mainnet/health");
      return reply.status == 200;
    }, 30'000ms);
    ASSERT_TRUE(verified) << why << ": " << reply;
    reply = reader.get("/peer/" + target.id() + "/qiv-mainnet/health");
    EXPECT_EQ(reply.status, 200u) << why << ": " << reply;
    EXPECT_GE(target.services().node->count("/qiv-mainnet/health"), 1u) << "not served by the target's own node";
  }
};

TEST_F(HolePunchLab, RoutersMapALocalPortAsTheirKindSays) {
  auto lab = makeLab({NatKind::None, NatKind::EndpointIndependent, NatKind::Symmetric}, 0);
  ASSERT_TRUE(lab);
  for (bool tcp : {false, true}) {
    for (size_t site = 0; site < lab->siteCount(); ++site) {
      SCOPED_TRACE(std::string(natKindName(lab->siteKind(site))) + (tcp ? " over TCP" : " over UDP"));
      auto m = lab->probe(site, tcp);
      ASSERT_TRUE(m) << m.error().message;
      const std::string ipPrefix = lab->sitePublicIp(site) + ":";
      const std::string kept = ipPrefix + std::to_string(m->localPort);
      switch (lab->siteKind(site)) {
        case NatKind::None:
        case NatKind::EndpointIndependent:
          // One mapping for every destination: the port itself.
          EXPECT_EQ(m->seen[0], kept);
          EXPECT_EQ(m->seen[1], kept);
          break;
        case NatKind::Symmetric:
          EXPECT_THAT(m->seen[0], ::testing::StartsWith(ipPrefix));
          EXPECT_THAT(m->seen[1], ::testing::StartsWith(ipPrefix));
          EXPECT_NE(m->seen[0], m->seen[1]) << "one port for two destinations";
          break;
      }
    }
  }
}

TEST_F(HolePunchLab, NodesBehindEndpointIndependentNatsPunchADirectConnection) {
  for (DirectTransport t : {DirectTransport::Quic, DirectTransport::Tcp}) {
    SCOPED_TRACE(std::string("over ") + std::string(directTransportName(t)));
    auto lab = makeLab({NatKind::EndpointIndependent, NatKind::EndpointIndependent}, 4);
    ASSERT_TRUE(lab);
    for (size_t site : {0u, 1u}) ASSERT_TRUE(lab->restrictDirect(site, t));
    const std::string relays = "-relays=" + lab->relaysFlag(t);

    auto listener = lab->startPeer(0, {relays});
    ASSERT_TRUE(listener) << listener.error().message;
    auto& a = **listener;
    std::string failure;
    const std::string relayed = awaitReachable(a, t, punchAddress(*lab, 0, t), 30'000ms, failure);
    ASSERT_TRUE(failure.empty()) << failure << logs(*lab, {&a});

    // The dialler knows the listener only by its relayed address, and has
    // learnt its own public address before its read opens the relayed
    // connection (so it has an address to offer the punch).
    auto dialler = lab->startPeer(1, {relays, "-seeds=" + relayed, "-remote=" + a.id()});
    ASSERT_TRUE(dialler) << dialler.error().message;
    auto& b = **dialler;
    (void)awaitReachable(b, t, punchAddress(*lab, 1, t), 30'000ms, failure);
    ASSERT_TRUE(failure.empty()) << failure << logs(*lab, {&a, &b});
    expectRead(b, a, "read through the relay");
    auto timing = awaitDirect(b, a.id(), t, 40'000ms);
    ASSERT_TRUE(timing.direct) << "no direct connection; B's connections: " << b.get("/qiv-connections").body
                               << "\nA's: " << a.get("/qiv-connections").body << logs(*lab, {&a, &b});
    EXPECT_TRUE(timing.relayed) << "the direct connection came before any relayed one";

    // The relayed connection goes once idle; the read then has only the
    // direct one to go over.
    bool retired = pollUntil([&] {
      auto rows = rowsTo(connectionRows(b.get("/qiv-connections").body), a.id());
      return !rows.empty() && std::none_of(rows.begin(), rows.end(), [](auto& r) { return r.relay; });
    }, 20'000ms);
    EXPECT_TRUE(retired) << b.get("/qiv-connections").body;
    expectRead(b, a, "read over the punched connection");
    auto rows = rowsTo(connectionRows(b.get("/qiv-connections").body), a.id());
    EXPECT_THAT(rows, Each(Field(&ConnectionRow::relay, false)));
    EXPECT_THAT(rows, Each(Field(&ConnectionRow::quic, t == DirectTransport::Quic)));
  }
}

TEST_F(HolePunchLab, NodesBehindSymmetricNatsStayRelayedAndAreStillRead) {
  auto lab = makeLab({NatKind::Symmetric, NatKind::Symmetric}, 4);
  ASSERT_TRUE(lab);
  const std::string relays = "-relays=" + lab->relaysFlag();
  auto listener = lab->startPeer(0, {relays});
  ASSERT_TRUE(listener) << listener.error().message;
  auto& a = **listener;
  std::string failure;
  const std::string relayed = awaitReachable(a, DirectTransport::Tcp, "", 30'000ms, failure);
  ASSERT_TRUE(failure.empty()) << failure << logs(*lab, {&a});

  auto dialler = lab->startPeer(1, {relays, "-seeds=" + relayed, "-remote=" + a.id()});
  ASSERT_TRUE(dialler) << dialler.error().message;
  auto& b = **dialler;
  expectRead(b, a, "read through the relay");
  // The upgrade's tries (a direct dial, then punches) run their course
  // within this time; none may get through a symmetric NAT.
  auto timing = awaitDirect(b, a.id(), DirectTransport::Any, 20'000ms);
  EXPECT_FALSE(timing.direct) << b.get("/qiv-connections").body << logs(*lab, {&a, &b});
  EXPECT_TRUE(timing.relayed);
  // Marked streams still go over the relayed connection.
  auto reply = b.get("/peer/" + a.id() + "/qiv-mainnet/health");
  EXPECT_EQ(reply.status, 200u) << reply << logs(*lab, {&a, &b});
}

}  // namespace
}  // namespace qiv::e2e

