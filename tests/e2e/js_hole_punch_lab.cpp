// Hole punching between qivpeer and js-libp2p's DCUtR in the NAT lab, one
// case per role of the exchange, over TCP and over QUIC.
//
// js dials from ports other than the ones it listens on: Node's TCP cannot
// share a listening port, and js's QUIC dials from one client socket of
// its own, which accepts no connections. Over TCP no NAT in front of a js
// node ever opens for the address the node offers, so a punch works only
// when the js side's dial is the one that gets through, or js is not
// behind a NAT at all. The cases put each side where the other's dial on
// SYNC reaches it:
//
// - WeAnswerJs: js on the public side, the daemon behind an
//   endpoint-independent NAT reaches it through a relay. js took the
//   relayed connection, so js sends CONNECT; the daemon answers, dials on
//   SYNC, and that dial (the daemon as client) is the direct connection.
// - JsAnswersUs: js behind an endpoint-independent NAT reaches the daemon
//   through a relay. The daemon sits on the public side, but its firewall
//   turns away the lab's relays (its AutoNAT servers), so it counts itself
//   private and holds reservations. The daemon took the relayed
//   connection and sends CONNECT; js answers, dials on SYNC, and that dial
//   (js as client) is the direct connection.
//
// Over QUIC js's client socket keeps its port, so behind an
// endpoint-independent NAT it has one public address, the one the relays
// observe (taken as confirmed, see JsLabPeer::siteArgs). Our dial to it
// opens our NAT for js's dial, which reaches the socket the daemon listens
// on: a punch with both sides behind such NATs works, and js's dial is
// the direct connection whichever side sent CONNECT (BehindNats cases).
//
// Either way a chain-read request from js then goes over the direct
// connection and the daemon answers it.
#include <gmock/gmock.h>

#include "js_lab_peer.h"
#include "js_qiv_peer.h"
#include "nat_lab_topology.h"
#include "private_network.h"
#include "punch_lab_steps.h"

namespace qiv::e2e {
namespace {

using namespace std::chrono_literals;

// How long js waits for the direct connection, and we for js's lines.
constexpr Millis kDirectWait{90'000};
constexpr Millis kLineWait{kDirectWait + Millis(20'000)};
// js's chain height, to tell its health document from the daemon's own.
constexpr std::string_view kJsHeight = "\"height\":7";

// In the calling thread's network: new inbound connections from these
// addresses are dropped, everything else passes.
p2p::Status turnAway(const std::vector<std::string>& ips) {
  std::string set;
  for (const auto& ip : ips) set += (set.empty() ? "" : ", ") + ip;
  const std::vector<std::vector<std::string>> steps = {
      {"add", "table", "inet", "qivjs"},
      {"add", "chain", "inet", "qivjs", "input", "{ type filter hook input priority 0; policy accept; }"},
      {"add", "rule", "inet", "qivjs", "input", "ip", "saddr", "{ " + set + " }", "ct", "state", "new", "drop"},
  };
  for (const auto& args : steps) {
    SpawnOptions o;
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
      if (::access(p, X_OK) == 0) o.program = p;
    if (o.program.empty()) return p2p::fail("nft (nftables) is not installed");
    o.args = args;
    auto p = Process::spawn(o);
    if (!p) return p.error();
    auto st = (*p)->waitExit();
    if (st != std::optional<ExitStatus>(ExitStatus::exitedWith(0)))
      return p2p::fail("nft " + args[1] + ": " + (*p)->err().text());
  }
  return {};
}

// Waits until the daemon's /qiv-self lists `addr` (with or without its
// /p2p/ part) and a relayed address; the relayed address.
std::string awaitAdvertised(LabPeer& peer, const std::string& addr, DirectTransport over, std::string& failure) {
  std::string doc;
  bool seen = pollUntil([&] {
    doc = peer.get("/qiv-self").body;
    bool listed = doc.find("\"" + addr + "\"") != std::string::npos || doc.find("\"" + addr + "/p2p/") != std::string::npos;
    return listed && relayedAddressOf(doc, peer.id(), over);
  }, 40'000ms);
  if (!seen) failure = "never advertised " + addr + " and a relayed address; /qiv-self: " + doc;
  return seen ? *relayedAddressOf(doc, peer.id(), over) : std::string();
}

struct Case {
  std::string name;
  DirectTransport transport;
  bool jsDials;  // js reaches the daemon through the relay (JsAnswersUs)
  NatKind ourNat, jsNat;
  bool jsConnects;  // js's dial is the direct connection
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JsHolePunchLab : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!jsInstalled()) GTEST_SKIP() << "js packages not installed (run scripts/npm-deps.sh)";
    if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << "no private networks: " << st.error().message;
  }

  std::string logs(NatTopology& lab, LabPeer* daemon, JsLabPeer* js) {
    std::string all;
    if (js) all += "\n" + js->transcript();
    if (daemon) all += "\n--- daemon " + daemon->id() + ":\n" + daemon->log();
    for (size_t i = 0; i < lab.relayCount(); ++i) all += "\n--- relay " + std::to_string(i) + ":\n" + lab.relay(i).log();
    return all;
  }
};

TEST_P(JsHolePunchLab, DirectConnectionCarriesAStream) {
  const Case c = GetParam();
  const bool quic = c.transport == DirectTransport::Quic;
  // The daemon's site first, then js's.
  const size_t ours = 0, theirs = 1;
  NatTopologyOptions o;
  o.program = daemonBinary();
  o.relays = 4;
  o.sites = {c.ourNat, c.jsNat};
  auto made = NatTopology::create(o);
  ASSERT_TRUE(made) << made.error().message;
  auto& lab = **made;
  for (size_t site : {ours, theirs}) ASSERT_TRUE(lab.restrictDirect(site, c.transport));
  // Over the punch's transport: a node learns its public QUIC address
  // only from peers it reaches over QUIC.
  const std::string relays = "-relays=" + lab.relaysFlag(c.transport);

  std::unique_ptr<LabPeer> daemon;
  std::unique_ptr<JsLabPeer> js;
  auto jsArgs = JsLabPeer::siteArgs(lab, theirs);
  jsArgs.insert(jsArgs.end(), {"--read", "/health", "--timeout", std::to_string(kDirectWait.count())});
  if (c.jsDials) {
    if (c.ourNat == NatKind::None) {
      auto st = lab.siteNetwork(ours).run([&] { return turnAway(lab.relayIps()); });
      ASSERT_TRUE(st) << st.error().message;
    }
    auto started = lab.startPeer(ours, {relays});
    ASSERT_TRUE(started) << started.error().message;
    daemon = std::move(*started);
    std::string failure;
    const std::string relayed = awaitAdvertised(*daemon, punchAddress(lab, ours, c.transport), c.transport, failure);
    ASSERT_TRUE(failure.empty()) << failure << logs(lab, daemon.get(), nullptr);
    jsArgs.insert(jsArgs.end(), {"--dial", relayed});
    auto j = JsLabPeer::start(lab.siteNetwork(theirs), jsArgs);
    ASSERT_TRUE(j) << j.error().message;
    js = std::move(*j);
  } else {
    // js answers chain-read as a node of this chain would, so the daemon
    // reads it like any peer.
    jsArgs.insert(jsArgs.end(),
                  {"--relay", firstRelay(lab, c.transport), "--await", "any", "--answer", ownChainHealth(kJsHeight)});
    auto j = JsLabPeer::start(lab.siteNetwork(theirs), jsArgs);
    ASSERT_TRUE(j) << j.error().message;
    js = std::move(*j);
    auto reserved = js->event("reserved", {}, 40'000ms);
    ASSERT_TRUE(reserved) << "js holds no reservation" << logs(lab, nullptr, js.get());
    const std::string relayed = firstRelay(lab, c.transport) + "/p2p-circuit/p2p/" + js->id();
    auto started = lab.startPeer(ours, {relays, "-seeds=" + relayed, "-remote=" + js->id()});
    ASSERT_TRUE(started) << started.error().message;
    daemon = std::move(*started);
    // Its CONNECT must offer its public address, or js has nothing to
    // dial: the read through the relay waits for it.
    std::string failure;
    (void)awaitAdvertised(*daemon, punchAddress(lab, ours, c.transport), c.transport, failure);
    ASSERT_TRUE(failure.empty()) << failure << logs(lab, daemon.get(), js.get());
    HttpReply reply;
    bool read = pollUntil([&] {
      reply = daemon->get("/qiv-mainnet/health");
      return reply.status == 200;
    }, 30'000ms);
    ASSERT_TRUE(read) << "no read through the relay: " << reply << "\nrelay 0's connections: "
                      << lab.relay(0).get("/qiv-connections").body
                      << "\ndaemon's connections: " << daemon->get("/qiv-connections").body << logs(lab, daemon.get(), js.get());
    EXPECT_THAT(reply.body, ::testing::HasSubstr(kJsHeight));
  }

  auto outcome = js->event("outcome", {}, kLineWait);
  ASSERT_TRUE(outcome && outcome->boolean("direct") == true)
      << "no direct connection" << "\ndaemon's connections: " << daemon->get("/qiv-connections").body
      << logs(lab, daemon.get(), js.get());
  EXPECT_EQ(outcome->str("peer"), daemon->id());
  // Who made the connection: the side whose dial the other side's network
  // lets in and whose peer listens where it arrives.
  auto direct = js->event("direct", [&](const interop::JsonLine& l) { return l.str("peer") == daemon->id(); }, 0ms);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->str("direction"), c.jsConnects ? "outbound" : "inbound") << direct->text();
  EXPECT_EQ(direct->str("remoteAddr")->find("/quic-v1") != std::string::npos, quic) << direct->text();
  EXPECT_EQ(direct->str("remoteAddr")->find("/p2p-circuit"), std::string::npos) << direct->text();

  // js's side of the exchange ran and ended with the direct connection;
  // js's plain dial of the daemon (as initiator) cannot pass the NAT.
  const std::string role = c.jsDials ? "responder" : "initiator";
  auto upgrade = js->event("upgrade", [&](const interop::JsonLine& l) { return l.str("role") == role; }, 20'000ms);
  ASSERT_TRUE(upgrade) << "js ran no exchange as " << role << logs(lab, daemon.get(), js.get());
  EXPECT_EQ(upgrade->boolean("ok"), true) << upgrade->text();
  if (!c.jsDials) {
    auto plain = js->event("unilateral", {}, 0ms);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->boolean("ok"), false) << plain->text();
  }

  auto timing = awaitDirect(*daemon, js->id(), c.transport, 20'000ms);
  EXPECT_TRUE(timing.direct) << "the daemon sees no direct connection: " << daemon->get("/qiv-connections").body;

  auto read = js->event("read", {}, kLineWait);
  ASSERT_TRUE(read) << logs(lab, daemon.get(), js.get());
  EXPECT_EQ(read->boolean("ok"), true) << read->text() << logs(lab, daemon.get(), js.get());
  EXPECT_EQ(read->boolean("limited"), false) << read->text();
  EXPECT_THAT(read->str("body").value_or(""), ::testing::HasSubstr("\"height\":120")) << read->text();
  if (!c.jsDials) {
    // And the daemon's read of js: over the direct connection, which the
    // host prefers to the relayed one.
    auto reply = daemon->get("/peer/" + js->id() + "/qiv-mainnet/health");
    EXPECT_EQ(reply.status, 200u) << reply << logs(lab, daemon.get(), js.get());
    auto served = js->event("chain-read", [](const interop::JsonLine& l) { return l.boolean("limited") == false; }, 0ms);
    EXPECT_TRUE(served) << "js answered nothing over the direct connection\n" << js->transcript();
  }
  std::cout << "[ figures ] " << c.name << ": direct " << outcome->number("afterRelayedMs").value_or(-1)
            << " ms after the relayed connection (js's clock)\n";
}

constexpr NatKind kPublic = NatKind::None, kEim = NatKind::EndpointIndependent;
INSTANTIATE_TEST_SUITE_P(
    Roles, JsHolePunchLab,
    ::testing::Values(Case{"WeAnswerJsOverTcp", DirectTransport::Tcp, false, kEim, kPublic, false},
                      Case{"JsAnswersUsOverTcp", DirectTransport::Tcp, true, kPublic, kEim, true},
                      Case{"WeAnswerJsOverQuic", DirectTransport::Quic, false, kEim, kPublic, false},
                      Case{"JsAnswersUsOverQuic", DirectTransport::Quic, true, kPublic, kEim, true},
                      Case{"WeAnswerJsBehindNatsOverQuic", DirectTransport::Quic, false, kEim, kEim, true},
                      Case{"JsAnswersUsBehindNatsOverQuic", DirectTransport::Quic, true, kEim, kEim, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qiv::e2e
