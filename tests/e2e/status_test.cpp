// The bridge's status documents of running nodes: the node's identity and
// addresses, the peers it verified and its connections, built from the
// same host, registry and flags the rest of the node uses.
#include <gmock/gmock.h>

#include "json/reader.h"
#include "qivpeer/chain.h"
#include "qivpeer/hosted_relay.h"
#include "fixture_http.h"
#include "startup_fixture.h"

namespace qiv::e2e {
namespace {

using ::testing::StartsWith;

constexpr NodePorts nodeA{20001, 20002};
constexpr NodePorts nodeB{20011, 20012};

// The distinct addresses of the node's "P2P address" lines, in order.
std::vector<std::string> loggedAddresses(const Process& p) {
  std::vector<std::string> out;
  for (const auto& a : announcedAddresses(p.err().lines()))
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

// A successful status document: the JSON headers, the body.
std::string documentAt(uint16_t bridge, const std::string& route) {
  HttpReply a = httpGet(bridge, route);
  EXPECT_EQ(a.status, 200u) << route << ": " << a;
  EXPECT_EQ(a.header("Content-Type"), std::optional<std::string>("application/json")) << route;
  EXPECT_EQ(a.header("Cache-Control"), std::optional<std::string>("no-store")) << route;
  return a.body;
}

struct ConnectionRow {
  std::string peer, remote, local;
  bool relay, quic, verifiedRecently;
};

// The text of a string member, or empty.
std::string textMember(const json::RawObject& o, const char* name) {
  auto raw = o.find(name);
  if (!raw) return {};
  auto s = json::decodeString(*raw);
  return s ? *s : std::string();
}

std::vector<ConnectionRow> connectionRows(const std::string& doc, std::string& self) {
  std::vector<ConnectionRow> rows;
  auto top = json::decodeObject(doc);
  if (!top) {
    ADD_FAILURE() << "not a JSON object: " << doc;
    return rows;
  }
  self = textMember(*top, "self");
  auto list = json::decodeArray(top->find("connections").value_or("x"));
  if (!list) {
    ADD_FAILURE() << "no connections array: " << doc;
    return rows;
  }
  for (auto raw : *list) {
    auto row = json::decodeObject(raw);
    if (!row) continue;
    auto text = [&](const char* name) { return textMember(*row, name); };
    auto flag = [&](const char* name) { return row->find(name).value_or("") == "true"; };
    rows.push_back({text("peer"), text("remote"), text("local"), flag("relay"), flag("quic"),
                    flag("qiv_verified_recently")});
  }
  return rows;
}

class Status : public PrivateNetworkTest {};

TEST_F(Status, DocumentsOfANodeAlone) {
  const std::string hostedRelay = std::string(hostedRelayAddress) + "/p2p/" + std::string(hostedRelayID);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool relay;
  };
  const std::vector<Case> cases = {
      {"plain", {}, false},
      {"relay", {"-relay"}, true},
      // A relay itself never reserves at the hosted relay, even when told
      // of it (which leads nowhere on the private network anyway).
      {"relay-told-of-hosted", {"-relay", "-relays=" + hostedRelay}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool relay = c.relay;
    auto p = startNode(c.name, nodeA, c.args);
    ASSERT_TRUE(p);
    const std::string self = peerIdOf(*p);
    ASSERT_FALSE(self.empty()) << stopAndFinish(*p);
    ASSERT_TRUE(bridgeUp(nodeA.bridge)) << stopAndFinish(*p);

    // Its addresses are the ones it logged; on the private network none is
    // public.
    const std::string expectedSelf =
        "{\"addresses\":" + jsonList(loggedAddresses(*p)) + ",\"checkpoint\":\"" + std::string(chainCheckpoint) +
        "\",\"genesis\":\"" + std::string(chainGenesis) +
        "\",\"hosted_relay_reservation\":{\"address\":\"\",\"expires\":\"0001-01-01T00:00:00Z\",\"last_error\":\"\","
        "\"state\":\"NOT_CONFIGURED\"},\"network\":\"qiv-mainnet-v1\",\"peer\":\"" +
        self + "\",\"public_candidates\":[],\"relay_enabled\":" + (relay ? "true" : "false") + "}\n";
    EXPECT_THAT(loggedAddresses(*p), ::testing::Contains(StartsWith("/ip4/127.0.0.1/tcp/20001/p2p/")));
    EXPECT_EQ(documentAt(nodeA.bridge, "/qiv-self"), expectedSelf);
    EXPECT_EQ(documentAt(nodeA.bridge, "/qiv-peers"), "{\"peers\":[]}\n");
    EXPECT_EQ(documentAt(nodeA.bridge, "/qiv-connections"), "{\"connections\":[],\"self\":\"" + self + "\"}\n");

    ASSERT_TRUE(p->interrupt());
    RunResult r = finish(*p);
    EXPECT_EQ(r.status, exit0) << r;
  }
}

TEST_F(Status, ConnectedNodesAndAPeerVerifiedByARead) {
  // B serves chain-read from the local node stand-in; A knows B as its
  // seed and as its fixed remote peer.
  auto local = LocalServices::start();
  ASSERT_TRUE(local) << local.error().message;
  const std::string health = ownChainHealth("\"height\":7");
  local->node->script("/qiv-mainnet/health", ScriptedAnswer::json(health));
  auto b = startNode("b", nodeB);
  ASSERT_TRUE(b);
  const std::string idB = peerIdOf(*b);
  ASSERT_FALSE(idB.empty()) << stopAndFinish(*b);
  const std::string addrB = "/ip4/127.0.0.1/tcp/" + std::to_string(nodeB.p2p);
  auto a = startNode("a", nodeA, {"-seeds=" + addrB + "/p2p/" + idB, "-remote=" + idB});
  ASSERT_TRUE(a);
  const std::string idA = peerIdOf(*a);
  ASSERT_TRUE(a->waitForLine([&](const std::string& l) { return messageOf(l) == "Configured peer connected " + idB; }))
      << stopAndFinish(*a);
  ASSERT_TRUE(bridgeUp(nodeA.bridge) && bridgeUp(nodeB.bridge));

  // Each side lists the one connection; nobody is verified yet.
  std::string self;
  auto rowsA = connectionRows(documentAt(nodeA.bridge, "/qiv-connections"), self);
  EXPECT_EQ(self, idA);
  ASSERT_EQ(rowsA.size(), 1u);
  EXPECT_EQ(rowsA[0].peer, idB);
  EXPECT_EQ(rowsA[0].remote, addrB) << "A dialled B's listen address";
  EXPECT_THAT(rowsA[0].local, StartsWith("/ip4/127.0.0.1/tcp/"));
  EXPECT_FALSE(rowsA[0].relay);
  EXPECT_FALSE(rowsA[0].quic);
  EXPECT_FALSE(rowsA[0].verifiedRecently);
  auto rowsB = connectionRows(documentAt(nodeB.bridge, "/qiv-connections"), self);
  EXPECT_EQ(self, idB);
  ASSERT_EQ(rowsB.size(), 1u);
  EXPECT_EQ(rowsB[0].peer, idA);
  EXPECT_EQ(rowsB[0].remote, rowsA[0].local) << "the same connection seen from its other end";
  EXPECT_EQ(rowsB[0].local, rowsA[0].remote);
  EXPECT_EQ(documentAt(nodeA.bridge, "/qiv-peers"), "{\"peers\":[]}\n");

  // A read from the fixed remote peer goes out over chain-read and is
  // answered from B's local node; it marks B as verified in the registry
  // the status documents and the /peer/ route read.
  HttpReply read = httpGet(nodeA.bridge, "/qiv-mainnet/health");
  EXPECT_EQ(read.status, 200u) << read;
  EXPECT_EQ(read.body, health);
  EXPECT_EQ(documentAt(nodeA.bridge, "/qiv-peers"), "{\"peers\":[\"" + idB + "\"]}\n");
  rowsA = connectionRows(documentAt(nodeA.bridge, "/qiv-connections"), self);
  ASSERT_EQ(rowsA.size(), 1u);
  EXPECT_TRUE(rowsA[0].verifiedRecently);
  HttpReply byPeer = httpGet(nodeA.bridge, "/peer/" + idB + "/qiv-mainnet/health");
  EXPECT_EQ(byPeer.status, 200u) << byPeer;

  for (auto* p : {a.get(), b.get()}) {
    ASSERT_TRUE(p->interrupt());
    RunResult r = finish(*p);
    EXPECT_EQ(r.status, exit0) << r;
  }
}

}  // namespace
}  // namespace qiv::e2e
