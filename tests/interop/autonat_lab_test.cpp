// AutoNAT against js-libp2p's, both ways, in a lab of network namespaces:
// js refuses to dial private and loopback addresses, so every node gets an
// ordinary public address. Our host sits in the test's own network; each
// js node in one of its own, joined by a veth pair (11.<k>.0.1 ours,
// 11.<k>.0.2 its). A node is made undialable by a firewall rule that
// resets new inbound TCP connections to its port, so it can still dial
// out. The namespaces, links and rules all go with the test's process.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "interop_fixture.h"
#include "linked_network.h"
#include "netns.h"
#include "process.h"

namespace qiv::interop {
namespace {

using qiv::e2e::LinkedNetwork;
namespace autonat = p2p::autonat;

constexpr const char* kScript = "autonat_peer.mjs";
constexpr uint16_t kJsPort = 4100;
// Three servers must agree before our client gives a verdict.
constexpr int kServers = int(autonat::kRequired);

std::string nftCommand() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// In the calling thread's network: new inbound TCP connections to `port`
// are answered with a reset.
p2p::Status refuseInbound(uint16_t port) {
  const std::vector<std::vector<std::string>> steps = {
      {"add", "table", "inet", "lab"},
      {"add", "chain", "inet", "lab", "input", "{ type filter hook input priority 0; policy accept; }"},
      {"add", "rule", "inet", "lab", "input", "tcp", "dport", std::to_string(port), "ct", "state", "new", "reject",
       "with", "tcp", "reset"},
  };
  for (const auto& args : steps) {
    e2e::SpawnOptions o;
    o.program = nftCommand();
    if (o.program.empty()) return p2p::fail("nft is not installed");
    o.args = args;
    auto p = e2e::Process::spawn(o);
    if (!p) return p.error();
    auto status = (*p)->waitExit();
    if (status != std::optional<e2e::ExitStatus>(e2e::ExitStatus::exitedWith(0)))
      return p2p::fail("nft " + args[0] + " " + args[1] + ": " + (*p)->err().text());
  }
  return {};
}

// Whether an interface of the calling thread's network that carries `ip`
// is running. A new veth pair gets its carrier a moment after both ends
// are up, and until then node's interface list leaves it out, so a js
// node started too early would not know its public address.
bool running(const std::string& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (auto* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found = ip == text && (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
  }
  ::freeifaddrs(list);
  return found;
}

p2p::Status waitRunning(const std::string& ip) {
  if (!eventually([&] { return running(ip); }, kStartWait)) return p2p::fail("the link carrying " + ip + " never came up");
  return {};
}

std::string ours(int k) { return "11." + std::to_string(k) + ".0.1"; }
std::string theirs(int k) { return "11." + std::to_string(k) + ".0.2"; }

// One js node in a network of its own.
struct JsMember {
  std::unique_ptr<LinkedNetwork> net;
  std::unique_ptr<JsPeer> js;
  ~JsMember() {
    if (net && js) net->run([this] {
        (void)js->stop();
        js.reset();
      });
  }
};

// What our dial-back service settled, as seen from the test's thread.
struct SettledLog {
  std::mutex mu;
  std::vector<std::pair<std::string, p2p::Result<autonat::DialResponse>>> entries;
  std::optional<p2p::Result<autonat::DialResponse>> forPeer(const std::string& id) {
    std::lock_guard lock(mu);
    for (auto& [peer, outcome] : entries)
      if (peer == id) return outcome;
    return std::nullopt;
  }
};

class AutonatLab : public InteropTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    InteropTest::SetUp();
    if (IsSkipped()) return;
    if (nftCommand().empty()) GTEST_SKIP() << "nft is not installed";
    if (auto st = e2e::enterPrivateNetwork(); !st) GTEST_SKIP() << "no private network: " << st.error().message;
  }

  // The network of link k, once both ends of the link run.
  void addNetwork(int k) {
    auto m = std::make_unique<JsMember>();
    auto net = LinkedNetwork::create(ours(k) + "/16", theirs(k) + "/16");
    ASSERT_TRUE(net) << net.error().message;
    m->net = std::move(*net);
    auto here = waitRunning(ours(k));
    ASSERT_TRUE(here) << here.error().message;
    auto there = m->net->run([k] { return waitRunning(theirs(k)); });
    ASSERT_TRUE(there) << there.error().message;
    members_.push_back(std::move(m));
  }

  // Our host, listening on every interface of the test's network.
  void startHost(p2p::host::HostOptions o) {
    o.listenAddrs = {*p2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/0")};
    auto h = HostRunner::start(std::move(o));
    ASSERT_TRUE(h) << h.error().message;
    host_ = std::move(*h);
  }

  uint16_t hostPort() {
    auto a = host_->listenAddrs().front().first(p2p::proto::TCP);
    return uint16_t(std::stoi(a->valueText()));
  }

  std::string hostAddrOn(int k) {
    return "/ip4/" + ours(k) + "/tcp/" + std::to_string(hostPort()) + "/p2p/" + host_->id().toBase58();
  }

  std::string transcripts() {
    std::string out;
    for (auto& m : members_) out += m->js->transcript();
    return out;
  }

  // Declared first, so that the js nodes go before their networks.
  std::unique_ptr<HostRunner> host_;
  std::vector<std::unique_ptr<JsMember>> members_;
};

std::string reachabilityName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Dialable" : "Undialable"; }

}  // namespace

// js's AutoNAT servers judge us: public when they can dial us back, private
// when our port refuses them. js's server needs --fresh-dial-backs to
// answer at all (see autonat_peer.mjs): unchanged, it takes the request's
// own connection for its dial-back and closes it.
TEST_P(AutonatLab, JsServersJudgeOurHost) {
  const bool dialable = GetParam();
  auto o = hostOptions();
  o.reachability.schedule.firstCheck = std::chrono::seconds(1);
  o.reachability.schedule.retry = std::chrono::seconds(2);
  o.reachability.schedule.afterServerAppeared = std::chrono::milliseconds(500);
  // Networks first: our advertised addresses are those of the interfaces
  // there when the host starts.
  for (int k = 1; k <= kServers; ++k) ASSERT_NO_FATAL_FAILURE(addNetwork(k));
  ASSERT_NO_FATAL_FAILURE(startHost(std::move(o)));
  if (!dialable) ASSERT_TRUE(refuseInbound(hostPort()));
  for (int k = 1; k <= kServers; ++k) {
    auto& m = *members_[size_t(k - 1)];
    std::vector<std::string> options{"--listen", "/ip4/0.0.0.0/tcp/" + std::to_string(kJsPort), "--fresh-dial-backs"};
    auto js = m.net->run([&] { return JsPeer::listenWith(kScript, options); });
    ASSERT_TRUE(js) << js.error().message;
    m.js = std::move(*js);
    p2p::PeerInfo info{*p2p::PeerId::parse(m.js->peerId()),
                       {*p2p::Multiaddr::parse("/ip4/" + theirs(k) + "/tcp/" + std::to_string(kJsPort))}};
    auto st = host_->run<bool>([info](p2p::host::Host& h) -> p2p::Task<p2p::Result<bool>> {
      auto r = co_await h.connect(opContext(), info);
      if (!r) co_return r.error();
      co_return true;
    });
    ASSERT_TRUE(st) << st.error().message << "\n" << m.js->transcript();
  }
  const auto want = dialable ? p2p::event::Reachability::Public : p2p::event::Reachability::Private;
  EXPECT_TRUE(host_->waitUntil([want](p2p::host::Host& h) { return h.reachability() == want; }))
      << "verdict " << int(host_->call([](p2p::host::Host& h) { return h.reachability(); })) << "\n"
      << transcripts();
}

// Our dial-back service judges a js node's address: OK when it can dial
// it back (and js then holds the address as verified), E_DIAL_ERROR when
// the node's port refuses new connections.
TEST_P(AutonatLab, OurServiceJudgesAJsNode) {
  const bool dialable = GetParam();
  auto log = std::make_shared<SettledLog>();
  auto o = hostOptions();
  o.reachability.schedule.firstCheck = std::chrono::hours(1);  // only the service speaks
  autonat::ServerOptions service;
  service.settled = [log](const p2p::PeerId& peer, const p2p::Result<autonat::DialResponse>& outcome) {
    std::lock_guard lock(log->mu);
    log->entries.emplace_back(peer.toBase58(), outcome);
  };
  o.natService = service;
  ASSERT_NO_FATAL_FAILURE(addNetwork(1));
  ASSERT_NO_FATAL_FAILURE(startHost(std::move(o)));
  auto& js = *members_.front();
  if (!dialable) {
    auto st = js.net->run([] { return refuseInbound(kJsPort); });
    ASSERT_TRUE(st) << st.error().message;
  }
  std::vector<std::string> options{"--listen", "/ip4/0.0.0.0/tcp/" + std::to_string(kJsPort), "--dial", hostAddrOn(1)};
  auto started = js.net->run([&] { return JsPeer::listenWith(kScript, options); });
  ASSERT_TRUE(started) << started.error().message;
  js.js = std::move(*started);
  const std::string id = js.js->peerId();

  std::optional<p2p::Result<autonat::DialResponse>> outcome;
  ASSERT_TRUE(eventually([&] { return (outcome = log->forPeer(id)).has_value(); }, kHostWait))
      << "js never asked us\n" << transcripts();
  ASSERT_TRUE(*outcome) << outcome->error().message;
  const std::string jsAddr = "/ip4/" + theirs(1) + "/tcp/" + std::to_string(kJsPort);
  if (dialable) {
    EXPECT_EQ((*outcome)->status, autonat::ResponseStatus::Ok) << (*outcome)->statusText;
    EXPECT_EQ((*outcome)->addr ? (*outcome)->addr->toString() : "", jsAddr);
    auto verified = js.js->nextEvent("verified", [&](const JsonLine& l) { return l.str("addr") == jsAddr; });
    EXPECT_TRUE(verified) << verified.error().message;
  } else {
    EXPECT_EQ((*outcome)->status, autonat::ResponseStatus::DialError) << (*outcome)->statusText;
  }
}

INSTANTIATE_TEST_SUITE_P(Reachability, AutonatLab, ::testing::Values(true, false), reachabilityName);

}  // namespace qiv::interop
