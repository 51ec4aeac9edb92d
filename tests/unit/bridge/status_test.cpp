/*
 * Checks the status handlers and the JSON documents behind them, for the node itself, its verified
 * peers and its connections. FakeHost and ClockedRegistry supply facts that a test can set, and
 * whole documents are compared as text, so key order and separators count. A handler's answer is
 * its document plus a newline. The last test repeats the comparison with two real hosts joined
 * over loopback.
 */
#include "qivpeer/bridge/status_handlers.h"

#include <gtest/gtest.h>

#include <functional>

#include "../host/host_fixture.h"
#include "bridge_fixture.h"
#include "json/reader.h"
#include "p2p/crypto/keys.h"
#include "qivpeer/chain.h"

namespace qiv::bridge {
namespace {

using namespace qiv::bridge::testing;
using namespace std::chrono_literals;

// A new random key each time, so tests derive the expected texts from the ID and cannot rely on
// how IDs sort.
p2p::PeerId newPeer() { return p2p::crypto::PrivateKey::generateEd25519()->peerId(); }
// Dereferences the parse result unchecked: text has to be a valid multiaddr.
p2p::Multiaddr addr(std::string_view text) { return *p2p::Multiaddr::parse(text); }

// A host whose facts the test sets.
class FakeHost final : public HostFacts {
 public:
  // Plain fields that the overrides below return as they are, so a test changes the next answer by
  // assigning to them.
  p2p::PeerId self = newPeer();
  std::vector<p2p::Multiaddr> advertised;
  std::vector<p2p::ConnectionInfo> open;
  p2p::PeerId id() const override { return self; }
  std::vector<p2p::Multiaddr> addrs() const override { return advertised; }
  std::vector<p2p::ConnectionInfo> connections() const override { return open; }
  HostedRelayReservation::Status relayStatus(const HostedRelayReservation& r) const override {
    // Uses the fields as they are at the moment of the call, with the current time cut to whole
    // seconds.
    return r.status(self, open, std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  }
};

// A registry on a clock the test moves.
struct ClockedRegistry {
  // Declared before registry, whose clock lambda copies this pointer on construction. The time
  // stands still unless a test assigns to it, which is what makes an age of exactly 90 s testable.
  std::shared_ptr<p2p::Clock::time_point> now = std::make_shared<p2p::Clock::time_point>(p2p::Clock::now());
  Registry registry{[n = now] { return *n; }};
  // Takes registry.mu, so the caller must not hold it. A second call for the same peer replaces
  // its time.
  void verifiedAgo(const p2p::PeerId& id, p2p::Clock::duration age) {
    std::lock_guard lock(registry.mu);
    registry.verified[id] = *now - age;
  }
};

p2p::ConnectionInfo connection(const p2p::PeerId& peer, std::string_view remote, std::string_view local) {
  p2p::ConnectionInfo c;
  c.remotePeer = peer;
  c.remoteAddr = addr(remote);
  c.localAddr = addr(local);
  return c;
}

TEST(StatusGuard, OnlyPlainGetsWithoutOriginOrQueryPass) {
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> fields;
    bool allowed;
  } cases[] = {
      {"GET", "/qiv-self", {}, true},
      {"GET", "/qiv-self?", {}, true},
      {"GET", "/qiv-self", {"Origin: "}, true},
      {"HEAD", "/qiv-self", {}, false},
      {"get", "/qiv-self", {}, false},
      {"POST", "/qiv-connections", {}, false},
      {"GET", "/qiv-peers?x=1", {}, false},
      {"GET", "/qiv-self", {"Origin: http://evil.example"}, false},
      {"GET", "/qiv-self", {"origin: null"}, false},
      {"GET", "/qiv-self", {"Origin: ", "Origin: http://second.example"}, true},  // the first value counts
  };
  // The two copies made below keep this host's ID, since copying does not run newPeer again.
  FakeHost host;
  ClockedRegistry reg;
  HostedRelayReservation reservation;
  std::vector<Handler> handlers{handleSelf(std::make_shared<FakeHost>(host), false, reservation),
                                handlePeers(reg.registry),
                                handleConnections(std::make_shared<FakeHost>(host), reg.registry)};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The bare predicate and the handlers are held to the same column, so they cannot drift apart.
    EXPECT_EQ(readOnlyRequest(makeRequest(c.method, c.target, c.fields)), c.allowed);
    // The handlers are called directly, without a router, so each one gets every row, including
    // targets that belong to another document.
    for (const auto& h : handlers) {
      Response res = call(h, makeRequest(c.method, c.target, c.fields));
      if (c.allowed) {
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
        EXPECT_EQ(res.body.back(), '\n');
        EXPECT_TRUE(json::valid(res.body));
      } else {
        EXPECT_EQ(res.status, 405);
        EXPECT_EQ(res.body, "read only\n");
        EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(res.headers.has("Cache-Control"));
      }
    }
  }
}

TEST(StatusDocuments, SelfListsAddressesWithOwnIdAndOnlyDirectPublicOnesAsCandidates) {
  auto host = std::make_shared<FakeHost>();
  const std::string self = host->self.toBase58();
  const std::string relayed = "/ip4/8.8.4.4/tcp/4001/p2p/" + newPeer().toBase58() + "/p2p-circuit";
  host->advertised = {addr("/ip4/127.0.0.1/tcp/18748"), addr("/ip4/203.0.113.0/tcp/1"), addr("/ip4/8.8.8.8/tcp/18748"),
                      addr(relayed), addr("/ip4/8.8.8.8/udp/18748/quic-v1"), addr("/ip4/192.168.1.5/tcp/18748")};
  HostedRelayReservation reservation;
  Response res = call(handleSelf(host, true, reservation), makeRequest("GET", "/qiv-self"));
  // Top-level keys come in alphabetical order. A reservation that was never updated reports
  // NOT_CONFIGURED with year 1 as its expiry, and the relayed address gets the node's own ID after
  // p2p-circuit.
  std::string expected = "{\"addresses\":[\"/ip4/127.0.0.1/tcp/18748/p2p/" + self + "\",\"/ip4/203.0.113.0/tcp/1/p2p/" +
                         self + "\",\"/ip4/8.8.8.8/tcp/18748/p2p/" + self + "\",\"" + relayed + "/p2p/" + self +
                         "\",\"/ip4/8.8.8.8/udp/18748/quic-v1/p2p/" + self + "\",\"/ip4/192.168.1.5/tcp/18748/p2p/" +
                         self + "\"],\"checkpoint\":\"" + std::string(chainCheckpoint) + "\",\"genesis\":\"" +
                         std::string(chainGenesis) +
                         "\",\"hosted_relay_reservation\":{\"address\":\"\",\"expires\":\"0001-01-01T00:00:00Z\","
                         "\"last_error\":\"\",\"state\":\"NOT_CONFIGURED\"},\"network\":\"qiv-mainnet-v1\",\"peer\":\"" +
                         self + "\",\"public_candidates\":[\"/ip4/8.8.8.8/tcp/18748/p2p/" + self +
                         "\",\"/ip4/8.8.8.8/udp/18748/quic-v1/p2p/" + self + "\"],\"relay_enabled\":true}\n";
  EXPECT_EQ(res.body, expected);

  // Private and relayed addresses only: no candidates, every address listed.
  host->advertised = {addr("/ip4/10.0.0.1/tcp/18748"), addr(relayed)};
  std::string doc = selfDocument(*host, false, reservation);
  EXPECT_NE(doc.find("\"public_candidates\":[]"), std::string::npos) << doc;
  // Matches a beginning only: the text stops at the relayed address, before the node's own /p2p/
  // suffix.
  EXPECT_NE(doc.find("\"addresses\":[\"/ip4/10.0.0.1/tcp/18748/p2p/" + self + "\",\"" + relayed), std::string::npos);
  EXPECT_NE(doc.find("\"relay_enabled\":false"), std::string::npos);
  host->advertised.clear();
  // The first 16 bytes end just after the comma that follows the list, so an empty list must be
  // written as an array and not as null.
  EXPECT_EQ(selfDocument(*host, false, reservation).substr(0, 16), "{\"addresses\":[],");
}

// One handler asked again and again: each answer is the document of the
// facts at that moment, whichever of them changed since the last request.
TEST(StatusDocuments, SelfAnswerFollowsEveryChangeOfTheFacts) {
  auto host = std::make_shared<FakeHost>();
  HostedRelayReservation reservation;
  // Kept for all steps, so an answer held over from an earlier request would be noticed.
  Handler handler = handleSelf(host, true, reservation);
  const auto soon = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + 3600s;
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The changes build on each other and must stay in this order: replacing back() needs the
  // address pushed before it. The relay error step changes nothing but the message, so a handler
  // that compared the state alone would miss it.
  const Step steps[] = {
      {"first request", [] {}},
      {"nothing changed", [] {}},
      {"address added", [&] { host->advertised.push_back(addr("/ip4/8.8.8.8/tcp/18748")); }},
      {"address replaced", [&] { host->advertised.back() = addr("/ip4/8.8.8.8/tcp/18749"); }},
      {"addresses reordered", [&] { host->advertised.insert(host->advertised.begin(), addr("/ip4/10.0.0.1/tcp/1")); }},
      {"relay state", [&] { reservation.update(relay_state::connecting, std::nullopt, ""); }},
      {"relay error", [&] { reservation.update(relay_state::connecting, std::nullopt, "dial failed"); }},
      {"relay expiry", [&] { reservation.update(relay_state::reserveFailed, soon, "dial failed"); }},
      {"addresses gone", [&] { host->advertised.clear(); }},
      {"another identity", [&] { host->self = newPeer(); }},
  };
  // Empty at first, so the first request counts as a change.
  std::string previous;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    Response res = call(handler, makeRequest("GET", "/qiv-self"));
    EXPECT_EQ(res.status, 200);
    // Built after the request from the same facts, so it is what the handler has to produce at
    // that moment.
    EXPECT_EQ(res.body, selfDocument(*host, true, reservation) + "\n");
    if (std::string_view(step.name) == "nothing changed") EXPECT_EQ(res.body, previous);
    else EXPECT_NE(res.body, previous);
    previous = res.body;
  }
}

TEST(StatusDocuments, PeersAreTheFreshOnesSortedAndAnEmptyListIsAnArray) {
  ClockedRegistry reg;
  EXPECT_EQ(call(handlePeers(reg.registry), makeRequest("GET", "/qiv-peers")).body, "{\"peers\":[]}\n");

  std::vector<std::string> fresh;
  // The newest age, one in between and, in whole seconds, the oldest that still counts.
  for (auto age : {0s, 30s, 89s}) {
    auto id = newPeer();
    reg.verifiedAgo(id, age);
    fresh.push_back(id.toBase58());
  }
  reg.verifiedAgo(newPeer(), 90s);  // exactly 90 s is stale
  reg.verifiedAgo(newPeer(), 120s);
  // The document is ordered by Base58 text, so the expectation sorts the strings and not the IDs.
  std::sort(fresh.begin(), fresh.end());
  EXPECT_EQ(peersDocument(reg.registry), "{\"peers\":[\"" + fresh[0] + "\",\"" + fresh[1] + "\",\"" + fresh[2] + "\"]}");
}

TEST(StatusDocuments, ConnectionRowsKeepFieldOrderAndFlagRelayQuicAndFreshness) {
  auto host = std::make_shared<FakeHost>();
  ClockedRegistry reg;
  const auto a = newPeer(), b = newPeer(), c = newPeer(), d = newPeer();
  // One second apart on either side of the limit: a is fresh, b is stale.
  reg.verifiedAgo(a, 89s);
  reg.verifiedAgo(b, 90s);
  {
    std::lock_guard lock(reg.registry.mu);
    reg.registry.verified[d] = p2p::Clock::time_point{};  // the zero time never counts
  }
  const std::string circuit = "/ip4/8.8.8.8/tcp/4001/p2p/" + c.toBase58() + "/p2p-circuit";
  // Two connections to a give two rows, in the order listed. A circuit on either side sets the
  // relay flag: for b it is in the local address, for d in the remote one.
  host->open = {connection(a, "/ip4/8.8.8.8/udp/1/quic-v1", "/ip4/10.0.0.2/udp/18748/quic-v1"),
                connection(a, "/ip4/8.8.8.8/tcp/1", "/ip4/10.0.0.2/tcp/18748"),
                connection(b, "/ip4/9.9.9.9/tcp/2", circuit),
                connection(d, circuit, "/ip4/10.0.0.2/tcp/18748")};
  // The keys of a row are not sorted, unlike the outer ones: peer, remote and local come first,
  // then the three flags.
  auto row = [](const p2p::PeerId& p, std::string remote, std::string local, bool relay, bool quic, bool verified) {
    return "{\"peer\":\"" + p.toBase58() + "\",\"remote\":\"" + remote + "\",\"local\":\"" + local +
           "\",\"relay\":" + (relay ? "true" : "false") + ",\"quic\":" + (quic ? "true" : "false") +
           ",\"qiv_verified_recently\":" + (verified ? "true" : "false") + "}";
  };
  std::string expected = "{\"connections\":[" +
                         row(a, "/ip4/8.8.8.8/udp/1/quic-v1", "/ip4/10.0.0.2/udp/18748/quic-v1", false, true, true) + "," +
                         row(a, "/ip4/8.8.8.8/tcp/1", "/ip4/10.0.0.2/tcp/18748", false, false, true) + "," +
                         row(b, "/ip4/9.9.9.9/tcp/2", circuit, true, false, false) + "," +
                         row(d, circuit, "/ip4/10.0.0.2/tcp/18748", true, false, false) + "],\"self\":\"" +
                         host->self.toBase58() + "\"}\n";
  EXPECT_EQ(call(handleConnections(host, reg.registry), makeRequest("GET", "/qiv-connections")).body, expected);

  host->open.clear();
  EXPECT_EQ(connectionsDocument(*host, reg.registry), "{\"connections\":[],\"self\":\"" + host->self.toBase58() + "\"}");
}

// The documents from a real host: its own ID and addresses, and a row for
// a real loopback connection.
TEST(StatusDocuments, LiveHostFactsComeFromTheHost) {
  boost::asio::io_context io;
  auto node = p2p::testing::makeHostWith(io, [](p2p::host::HostOptions&) {});
  auto other = p2p::testing::makeHostWith(io, [](p2p::host::HostOptions&) {});
  ASSERT_TRUE(node && other);
  bool connected = false;
  p2p::testing::runTest(io, [&]() -> p2p::Task<void> {
    auto ctx = p2p::Context::background().withTimeout(20s);
    connected = bool(co_await other->connect(ctx, p2p::testing::infoOf(*node)));
    // The listener registers the connection a little later.
    co_await p2p::testing::eventually([&] { return !node->connections().empty(); });
  });
  ASSERT_TRUE(connected);
  // Any other count stops the test here, since connections()[0] below needs an element.
  ASSERT_EQ(node->connections().size(), 1u);

  ClockedRegistry reg;
  reg.verifiedAgo(other->id(), 10s);
  auto facts = factsOf(node);
  // The expected row takes its addresses from the host's own record, so the test depends on no
  // fixed port.
  const auto conn = node->connections()[0];
  EXPECT_EQ(connectionsDocument(*facts, reg.registry),
            "{\"connections\":[{\"peer\":\"" + other->id().toBase58() + "\",\"remote\":\"" +
                conn.remoteAddr.toString() + "\",\"local\":\"" + conn.localAddr.toString() +
                "\",\"relay\":false,\"quic\":false,\"qiv_verified_recently\":true}],\"self\":\"" +
                node->id().toBase58() + "\"}");
  HostedRelayReservation reservation;
  std::string self = selfDocument(*facts, false, reservation);
  // Without this an empty list would let the loop below pass with nothing checked.
  ASSERT_FALSE(node->addrs().empty());
  for (const auto& a : node->addrs())
    EXPECT_NE(self.find("\"" + a.toString() + "/p2p/" + node->id().toBase58() + "\""), std::string::npos) << self;
  EXPECT_NE(self.find("\"public_candidates\":[]"), std::string::npos);  // loopback only
  node->close();
  other->close();
}

}  // namespace
}  // namespace qiv::bridge
