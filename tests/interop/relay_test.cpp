// Circuit Relay v2 against js-libp2p's (@libp2p/circuit-relay-v2), both
// ways round: js's relay carrying our client's circuits, and our relay
// carrying js clients' circuits under the limits table.
#include "interop_fixture.h"

#include "p2p/protocols/circuitv2/client/relay_client.h"
#include "p2p/protocols/circuitv2/service/relay_service.h"

using namespace p2p;
using namespace qiv::interop;

namespace {

Context marked() { return opContext().withLimitedConnection("interop"); }

// A relay_peer.mjs process and what it announced first.
struct Js {
  std::unique_ptr<JsPeer> peer;
  JsonLine first;
};

Result<Js> startJs(std::vector<std::string> args, std::string_view event) {
  auto peer = JsPeer::script("relay_peer.mjs", std::move(args));
  if (!peer) return peer.error();
  auto first = (*peer)->nextEvent(event, nullptr, kStartWait);
  if (!first) return fail(first.error().message + "\n" + (*peer)->transcript());
  return Js{std::move(*peer), *first};
}

std::string firstAddr(const JsonLine& line) {
  auto addrs = line.strings("addrs");
  return addrs && !addrs->empty() ? addrs->front() : "";
}

// "<relay>/p2p-circuit/p2p/<target>", the relay given with its /p2p/.
std::string circuitTo(const std::string& relay, const std::string& target) {
  return relay + "/p2p-circuit/p2p/" + target;
}

Task<Result<circuitv2::GrantedReservation>> reserveAt(host::Host& h, PeerInfo relay) {
  auto client = h.findService<circuitv2::RelayClient>();
  if (!client) co_return fail("no relay client");
  co_return co_await client->reserve(opContext(), std::move(relay));
}

PeerInfo infoFromAddr(const std::string& withPeer) {
  auto at = withPeer.rfind("/p2p/");
  PeerInfo info;
  info.id = *PeerId::parse(withPeer.substr(at + 5));
  info.addrs.push_back(*Multiaddr::parse(withPeer.substr(0, at)));
  return info;
}

// Our relay with `limits`, on 127.0.0.1.
Result<std::unique_ptr<HostRunner>> ourRelay(circuitv2::RelayLimits limits = {}) {
  auto o = hostOptions({kNoise});
  o.relayService = limits;
  return HostRunner::start(std::move(o));
}

size_t circuitsOf(HostRunner& relay, const PeerId& peer) {
  return relay.call([&](host::Host& h) { return h.findService<circuitv2::RelayService>()->circuits(peer); });
}
size_t reservationsAt(HostRunner& relay) {
  return relay.call([&](host::Host& h) { return h.findService<circuitv2::RelayService>()->reservations(); });
}

class Relay : public InteropTest {};

}  // namespace

// js's relay: we reserve (its voucher checked, its milliseconds read as
// such), dial a js client through it, and a js client dials us through it.
TEST_F(Relay, JsRelayCarriesOurCircuitsBothWays) {
  INTEROP_ASSIGN(relay, startJs({"relay"}, "listening"));
  const std::string relayAddr = firstAddr(relay.first);
  INTEROP_ASSIGN(us, HostRunner::start(hostOptions({kNoise})));
  auto served = std::make_shared<ServedCounts>();
  us->setHandler(kEchoProtocol, echoHandler(served));

  auto relayInfo = infoFromAddr(relayAddr);
  auto granted = us->run<circuitv2::GrantedReservation>([&](host::Host& h) { return reserveAt(h, relayInfo); });
  ASSERT_TRUE(granted) << granted.error().message << "\n" << relay.peer->transcript();
  EXPECT_EQ(granted->relay, relayInfo.id);
  EXPECT_GT(granted->expires, std::chrono::system_clock::now());
  EXPECT_EQ(granted->durationLimit, std::optional(std::chrono::seconds(120)));
  EXPECT_EQ(granted->dataLimit, std::optional<uint64_t>(131072));

  // We dial a js client through js's relay: a stream with the marker is
  // answered at once; one without it is refused.
  INTEROP_ASSIGN(client, startJs({"client", "--relay", relayAddr}, "reserved"));
  const PeerId clientId = *PeerId::parse(*client.first.str("peerId"));
  us->peerStore().addAddrs(clientId, std::vector{*Multiaddr::parse(circuitTo(relayAddr, clientId.toBase58()))},
                           std::chrono::minutes(10));
  Bytes text = patternBytes(3000);
  auto back = us->run<Bytes>([&](host::Host& h) { return echoOver(h, marked(), clientId, text); });
  ASSERT_TRUE(back) << back.error().message << "\n" << client.peer->transcript();
  EXPECT_TRUE(*back == text);
  auto conns = us->connections();
  auto relayed = std::find_if(conns.begin(), conns.end(), [&](auto& c) { return c.remotePeer == clientId; });
  ASSERT_NE(relayed, conns.end());
  EXPECT_TRUE(relayed->limited());
  EXPECT_EQ(relayed->transport, "p2p-circuit");
  EXPECT_EQ(relayed->limits->relay, relayInfo.id);
  auto plain = us->run<Bytes>([&](host::Host& h) { return echoOver(h, opContext(), clientId, text); });
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().id, host::limitedConnectionError().id) << plain.error().message;

  // A js client dials us through js's relay (our reservation), with the
  // marker on its side; our echo answers over the relayed connection.
  INTEROP_ASSIGN(dialer, startJs({"client", "--relay", relayAddr, "--dial",
                                  circuitTo(relayAddr, us->id().toBase58()), "--echo", "through js's relay"},
                                 "result"));
  EXPECT_EQ(dialer.first.boolean("ok"), true) << dialer.first.text() << "\n" << dialer.peer->transcript();
  EXPECT_EQ(dialer.first.str("answer"), "through js's relay");
  EXPECT_EQ(dialer.first.boolean("limited"), true);
  const PeerId dialerId = *PeerId::parse(*dialer.peer->nextEvent("reserved", nullptr, Millis(0))->str("peerId"));
  EXPECT_TRUE(us->waitUntil([&](host::Host& h) {
    for (auto& c : h.connections())
      if (c.remotePeer == dialerId && c.limited() && c.direction == Direction::Inbound) return true;
    return false;
  }));
}

// Our relay with js clients: reservation, a circuit, and the data limit.
TEST_F(Relay, OurRelayCarriesJsCircuitsUpToTheDataLimit) {
  INTEROP_ASSIGN(relay, ourRelay());
  const std::string relayAddr = relay->dialTarget();
  INTEROP_ASSIGN(target, startJs({"client", "--relay", relayAddr}, "reserved"));
  const std::string targetId = *target.first.str("peerId");
  EXPECT_EQ(reservationsAt(*relay), 1u);

  struct Case {
    const char* what;
    std::vector<std::string> action;
    bool passes;
    std::string answer;
  };
  // Our relay counts each direction's bytes of the circuit, the security
  // handshake and framing included, so a transfer near the limit passes
  // and one past it does not. (js's own client also counts, both
  // directions together.)
  const std::vector<Case> cases = {
      {"an echo", {"--echo", "through our relay"}, true, "through our relay"},
      {"120,000 bytes", {"--sink", "120000"}, true, "120000"},
      {"140,000 bytes", {"--sink", "140000"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"client", "--relay", relayAddr, "--dial", circuitTo(relayAddr, targetId)};
    args.insert(args.end(), c.action.begin(), c.action.end());
    INTEROP_ASSIGN(dialer, startJs(args, "result"));
    EXPECT_EQ(dialer.first.boolean("ok"), c.passes) << dialer.first.text() << "\n" << dialer.peer->transcript();
    if (c.passes) EXPECT_EQ(dialer.first.str("answer"), c.answer);
  }
  // Every circuit's slots came back, and the relay goes on.
  const PeerId tid = *PeerId::parse(targetId);
  EXPECT_TRUE(eventually([&] { return circuitsOf(*relay, tid) == 0; }));
}

// The time limit, made short here so the test need not wait two minutes.
TEST_F(Relay, OurRelayEndsACircuitAtItsTimeLimit) {
  circuitv2::RelayLimits limits;
  limits.circuitDuration = std::chrono::seconds(2);
  INTEROP_ASSIGN(relay, ourRelay(limits));
  const std::string relayAddr = relay->dialTarget();
  INTEROP_ASSIGN(target, startJs({"client", "--relay", relayAddr}, "reserved"));
  const std::string targetId = *target.first.str("peerId");
  INTEROP_ASSIGN(quick, startJs({"client", "--relay", relayAddr, "--dial", circuitTo(relayAddr, targetId), "--echo",
                                 "in time"},
                                "result"));
  EXPECT_EQ(quick.first.boolean("ok"), true) << quick.first.text() << "\n" << quick.peer->transcript();
  INTEROP_ASSIGN(late, startJs({"client", "--relay", relayAddr, "--dial", circuitTo(relayAddr, targetId), "--hold",
                                "3500", "--echo", "too late"},
                               "result"));
  EXPECT_EQ(late.first.boolean("ok"), false) << late.first.text();
}

// Reservations from one address: 8 held, the 9th peer refused, a repeated
// request renewing the one a peer holds.
TEST_F(Relay, OurRelayHoldsEightReservationsPerAddressAndRenews) {
  INTEROP_ASSIGN(relay, ourRelay());
  INTEROP_ASSIGN(raw, startJs({"raw", "--relay", relay->dialTarget(), "--nodes", "9", "--reserve", "2"}, "done"));
  std::map<double, std::vector<double>> statuses;  // node -> its answers
  for (;;) {
    auto line = raw.peer->nextEvent("reserve", nullptr, Millis(0));
    if (!line) break;
    statuses[*line->number("node")].push_back(*line->number("status"));
  }
  ASSERT_EQ(statuses.size(), 9u) << raw.peer->transcript();
  for (int n = 0; n < 8; ++n) EXPECT_EQ(statuses[n], (std::vector<double>{100, 100})) << "node " << n;
  EXPECT_EQ(statuses[8], (std::vector<double>{200, 200}));  // RESERVATION_REFUSED
  EXPECT_EQ(reservationsAt(*relay), 8u);
}

// Relayed connections per peer: 16 at once, the 17th refused.
TEST_F(Relay, OurRelayRefusesTheSeventeenthCircuitOfAPeer) {
  INTEROP_ASSIGN(relay, ourRelay());
  const std::string relayAddr = relay->dialTarget();
  INTEROP_ASSIGN(target, startJs({"client", "--relay", relayAddr}, "reserved"));
  INTEROP_ASSIGN(raw, startJs({"raw", "--relay", relayAddr, "--connect", *target.first.str("peerId"), "--count", "17"},
                              "done"));
  std::vector<double> statuses;
  for (;;) {
    auto line = raw.peer->nextEvent("connect", nullptr, Millis(0));
    if (!line) break;
    statuses.push_back(*line->number("status"));
  }
  std::vector<double> want(16, 100);
  want.push_back(201);  // RESOURCE_LIMIT_EXCEEDED
  EXPECT_EQ(statuses, want) << raw.peer->transcript();
}

// 1 MiB over one relayed connection through a relay configured to allow
// it: the data path carries it whole.
TEST_F(Relay, OurRelayCarriesAMebibyteWhereAllowed) {
  circuitv2::RelayLimits limits;
  limits.circuitData = 8u << 20;
  INTEROP_ASSIGN(relay, ourRelay(limits));
  const std::string relayAddr = relay->dialTarget();
  INTEROP_ASSIGN(target, startJs({"client", "--relay", relayAddr}, "reserved"));
  auto start = std::chrono::steady_clock::now();
  INTEROP_ASSIGN(dialer, startJs({"client", "--relay", relayAddr, "--dial",
                                  circuitTo(relayAddr, *target.first.str("peerId")), "--sink", "1048576"},
                                 "result"));
  EXPECT_EQ(dialer.first.boolean("ok"), true) << dialer.first.text() << "\n" << dialer.peer->transcript();
  EXPECT_EQ(dialer.first.str("answer"), "1048576");
  std::printf("js client sank 1 MiB through our relay; run incl. node start %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}
