// The hosted relay reservation against a real relay under a DNS name: a
// `qivpeer -relay` in a network of its own behind a secure WebSocket front
// on port 443, its certificate issued by a lab CA that the node trusts
// through SSL_CERT_FILE, its name resolved by a hosts file that only the
// node's mount namespace sees. The node runs the product's start-up with
// this relay as its hosted relay (the fixture executable), refuses a
// certificate from a CA it does not trust or for another name, reserves
// when both are right, notices the relay going away and coming back, and
// stores STOPPED at exit.
#include <gmock/gmock.h>

#include <fstream>

#include "linked_network.h"
#include "private_network.h"
#include "wss_front.h"

namespace qiv::e2e {
namespace {

const std::string relayName = "relay.qivlab.test";
const std::string relayHostAddress = "11.0.0.2";

// Runs a command to its end; its output is kept for a failure message.
p2p::Status runCommand(std::vector<std::string> argv, const fs::path& cwd) {
  SpawnOptions s;
  s.program = argv.front();
  s.args.assign(argv.begin() + 1, argv.end());
  s.cwd = cwd.string();
  auto p = Process::spawn(s);
  if (!p) return p.error();
  auto st = (*p)->waitExit();
  if (!st || *st != ExitStatus::exitedWith(0))
    return p2p::fail(argv.front() + " " + argv.at(1) + " failed: " + (*p)->err().text());
  return {};
}

// A CA and a server certificate for `name` that it signed, as PEM files
// ca.pem, server.pem (the chain: server, then CA) and server.key, in a
// directory of their own.
p2p::Status makeCertificates(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=qivpeer lab CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       "server.key", "-out", "server.csr", "-subj", "/CN=" + name},
      {"/usr/bin/openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-out", "leaf.pem", "-days", "2", "-extfile", "san.cnf"},
  };
  {
    std::ofstream san(dir / "san.cnf");
    san << "subjectAltName=DNS:" << name << "\nextendedKeyUsage=serverAuth\n";
  }
  for (const auto& step : steps)
    if (auto st = runCommand(step, dir); !st) return st;
  std::ifstream leaf(dir / "leaf.pem"), ca(dir / "ca.pem");
  std::ofstream chain(dir / "server.pem");
  chain << leaf.rdbuf() << ca.rdbuf();
  return chain ? p2p::Status{} : p2p::fail("writing server.pem");
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The "hosted_relay_reservation" object of the node's "/qiv-self".
std::string reservationObject(const QivNode& node) {
  auto reply = httpGet(node.bridgePort(), "/qiv-self");
  if (reply.status != 200) return {};
  const std::string key = "\"hosted_relay_reservation\":";
  auto at = reply.body.find(key);
  if (at == std::string::npos) return {};
  auto end = reply.body.find('}', at);
  return reply.body.substr(at + key.size(), end == std::string::npos ? std::string::npos : end + 1 - at - key.size());
}

// One string member of that object.
std::string member(const std::string& object, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  auto at = object.find(key);
  if (at == std::string::npos) return "<no " + name + ">";
  at += key.size();
  return object.substr(at, object.find('"', at) - at);
}

class HostedRelayLab : public DaemonTest {};

TEST_F(HostedRelayLab, ReservesAtTheRelayUnderItsNameAndFollowsItsComingAndGoing) {
  if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << st.error().message;
  // The lab's certificate; one for the right name from a CA the node does
  // not trust; one for another name from a CA it does trust.
  for (const auto& [sub, name] : {std::pair{"lab", relayName}, {"stranger", relayName}, {"other", "other.qivlab.test"}})
    if (auto st = makeCertificates(dir / sub, name); !st) FAIL() << st.error().message;
  {
    std::ofstream hosts(dir / "hosts");
    hosts << "127.0.0.1 localhost\n" << relayHostAddress << " " << relayName << "\n";
    std::ifstream lab(dir / "lab" / "ca.pem"), other(dir / "other" / "ca.pem");
    std::ofstream both(dir / "both-ca.pem");
    both << lab.rdbuf() << other.rdbuf();
  }
  auto relayKey = p2p::crypto::PrivateKey::generateEd25519();
  ASSERT_TRUE(relayKey);
  const std::string relayId = relayKey->peerId().toBase58();
  const std::string relayAddress = "/dns4/" + relayName + "/tcp/443/wss";

  auto relayNet = LinkedNetwork::create("11.0.0.1/24", relayHostAddress + "/24");
  if (!relayNet) GTEST_SKIP() << "no linked network: " << relayNet.error().message;
  // Declared after the network, so they go before it whatever fails.
  std::unique_ptr<WssFront> front;
  std::unique_ptr<QivNode> relay, node;

  auto startRelay = [&]() -> std::string {
    return (*relayNet)->run([&]() -> std::string {
      auto r = startQivNode(1, {"-relay"}, *relayKey, false);
      if (!r) return r.error().message;
      relay = std::move(*r);
      return {};
    });
  };
  // The front asks for the relay's name in the handshake: a dialler that
  // sends no SNI, or another name, does not get through.
  auto startFront = [&](const std::string& certificates) -> std::string {
    front.reset();
    return (*relayNet)->run([&]() -> std::string {
      WssFront::Options o;
      o.certificateChainFile = (dir / certificates / "server.pem").string();
      o.privateKeyFile = (dir / certificates / "server.key").string();
      o.requiredServerName = relayName;
      o.backendAddress = relayHostAddress;
      o.backendPort = p2pPortOf(1);
      auto f = WssFront::start(o);
      if (!f) return f.error().message;
      front = std::move(*f);
      return {};
    });
  };
  auto startNode = [&](const fs::path& trusted) -> std::string {
    NodeStart how;
    how.program = QIVPEER_HOSTED_RELAY_FIXTURE;
    how.p2pPort = p2pPortOf(2);
    how.bridgePort = bridgePortOf(2);
    how.args = {"-relays=" + relayAddress + "/p2p/" + relayId, "--", relayId, relayAddress, (dir / "hosts").string(),
                trusted.string()};
    auto started = QivNode::start(how);
    if (!started) return started.error().message;
    node = std::move(*started);
    return {};
  };
  ASSERT_EQ(startRelay(), "");

  std::string object;
  auto stateIs = [&](const std::string& state) {
    return pollUntil(
        [&] {
          object = reservationObject(*node);
          return member(object, "state") == state;
        },
        Millis(60'000));
  };

  // The certificate is checked against the trusted store and the name.
  struct Refusal {
    const char* what;
    const char* certificates;
    const char* trusted;
    const char* error;
  };
  const Refusal refusals[] = {
      {"a CA the node does not trust", "stranger", "lab/ca.pem", "self-signed certificate in certificate chain"},
      {"a certificate for another name", "other", "both-ca.pem", "hostname mismatch"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(startFront(r.certificates), "");
    ASSERT_EQ(startNode(dir / r.trusted), "");
    EXPECT_TRUE(stateIs("RESERVE_FAILED")) << object << "\nnode:\n" << node->log();
    EXPECT_THAT(member(object, "last_error"), ::testing::HasSubstr(r.error)) << object;
    EXPECT_EQ(node->stop(), std::optional<ExitStatus>(ExitStatus::exitedWith(0))) << node->log();
    node.reset();
  }

  ASSERT_EQ(startFront("lab"), "");
  ASSERT_EQ(startNode(dir / "lab" / "ca.pem"), "");
  ASSERT_TRUE(stateIs("RESERVED")) << object << "\nnode:\n" << node->log() << "\nrelay:\n" << relay->log();
  EXPECT_EQ(member(object, "address"), relayAddress + "/p2p/" + relayId + "/p2p-circuit/p2p/" + node->id());
  EXPECT_EQ(member(object, "last_error"), "");
  const std::string firstExpiry = member(object, "expires");
  EXPECT_THAT(firstExpiry, ::testing::Not(::testing::StartsWith("0001-"))) << object;
  EXPECT_THAT(node->log(), ::testing::HasSubstr("QIV hosted relay reservation accepted until "));

  // The relay goes away: the connection ends with it, and the status says
  // so at once, the stored reservation notwithstanding.
  ASSERT_EQ(relay->stop(), std::optional<ExitStatus>(ExitStatus::exitedWith(0))) << relay->log();
  ASSERT_TRUE(stateIs("RECONNECTING")) << object << "\nnode:\n" << node->log();
  EXPECT_EQ(member(object, "address"), "");

  // Back under the same key and port, with no slot for anyone: whoever
  // dials it first, the status shows a reservation only once the task has
  // asked the new relay process for one.
  ASSERT_EQ(startRelay(), "");
  ASSERT_TRUE(stateIs("RESERVED")) << object << "\nnode:\n" << node->log() << "\nrelay:\n" << relay->log();
  EXPECT_EQ(countOf(node->log(), "QIV hosted relay reservation accepted until "), 2u) << node->log();
  EXPECT_EQ(member(object, "address"), relayAddress + "/p2p/" + relayId + "/p2p-circuit/p2p/" + node->id());

  auto exit = node->stop();
  EXPECT_EQ(exit, std::optional<ExitStatus>(ExitStatus::exitedWith(0))) << node->log();
  std::string out = node->process().out().text();
  const std::string prefix = "hosted relay at exit: ";
  ASSERT_THAT(out, ::testing::HasSubstr(prefix)) << out << node->log();
  std::string last = out.substr(out.find(prefix) + prefix.size());
  EXPECT_EQ(member(last, "state"), "STOPPED") << last;
  EXPECT_EQ(member(last, "address"), "") << last;
  EXPECT_EQ(member(last, "last_error"), "") << last;
  EXPECT_THAT(member(last, "expires"), ::testing::StartsWith("0001-01-01T00:00:00")) << last;
}

}  // namespace
}  // namespace qiv::e2e
