#include "nat_lab_topology.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qiv::e2e {

namespace fs = std::filesystem;

namespace {

int topologiesMade = 0;  // bridge names, unique within the process

constexpr const char* kPrefix = "11.0.0.";
constexpr uint16_t kProbePort = 3478;

std::string nftProgram() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Loads an nft ruleset file in the calling thread's network.
p2p::Status loadRules(const fs::path& file, const std::string& text) {
  {
    std::ofstream f(file.string() + ".tmp");
    f << text;
    f.close();
    if (!f) return p2p::fail("write " + file.string());
  }
  std::error_code ec;
  fs::rename(file.string() + ".tmp", file, ec);
  if (ec) return p2p::fail("rename " + file.string() + ": " + ec.message());
  SpawnOptions o;
  o.program = nftProgram();
  if (o.program.empty()) return p2p::fail("nft (nftables) is not installed");
  o.args = {"-f", file.string()};
  auto p = Process::spawn(o);
  if (!p) return p.error();
  auto st = (*p)->waitExit();
  if (st != std::optional<ExitStatus>(ExitStatus::exitedWith(0)))
    return p2p::fail("nft -f " + file.string() + ": " + (st ? st->describe() : "did not end") + ": " + (*p)->err().text());
  return {};
}

// A router: forwards what its private side opens and the answers to it,
// nothing new from outside; the masquerade makes the NAT's kind. Linux
// keeps a connection's source port whenever that leaves the mapping
// unique, which is what an endpoint-independent mapping needs; the
// "persistent" flag keeps one public address per private host. A fully
// random port per connection is the symmetric NAT.
//
// Like a home router it drops what nobody asked for at its own public
// address too. Accepted, such a packet (a punch that arrives before the
// node's own packet has left) would leave a conntrack entry for that pair
// of endpoints, and the node's answer, colliding with it, would then leave
// from another port: no NAT in front of a real node behaves so.
std::string routerRules(NatKind kind, const std::string& wan, const std::string& lan) {
  const std::string masquerade = kind == NatKind::Symmetric ? "masquerade fully-random" : "masquerade persistent";
  return "table inet qivnat {\n"
         "  chain input {\n"
         "    type filter hook input priority 0; policy accept;\n"
         "    iifname \"" + wan + "\" ct state new drop\n"
         "  }\n"
         "  chain forward {\n"
         "    type filter hook forward priority 0; policy drop;\n"
         "    ct state established,related accept\n"
         "    iifname \"" + lan + "\" oifname \"" + wan + "\" accept\n"
         "  }\n"
         "  chain postrouting {\n"
         "    type nat hook postrouting priority 100; policy accept;\n"
         "    oifname \"" + wan + "\" " + masquerade + "\n"
         "  }\n"
         "}\n";
}

// What a site's node may send to public addresses other than the relays.
std::string directRules(DirectTransport t, const std::vector<std::string>& relays) {
  std::string text = "table inet qivdirect {\n}\ndelete table inet qivdirect\n";
  if (t == DirectTransport::Any) return text;
  std::string set;
  for (const auto& ip : relays) set += (set.empty() ? "" : ", ") + ip;
  text += "table inet qivdirect {\n"
          "  chain output {\n"
          "    type filter hook output priority 0; policy accept;\n"
          "    ip daddr != 11.0.0.0/24 accept\n";
  if (!set.empty()) text += "    ip daddr { " + set + " } accept\n";
  // Refused at once rather than dropped: a node that tries the other
  // transport first (js dials an address list one at a time) moves on
  // instead of spending its punch waiting on it.
  text += t == DirectTransport::Tcp ? "    meta l4proto udp reject\n" : "    meta l4proto tcp reject with tcp reset\n";
  text += "  }\n}\n";
  return text;
}

std::string endpointText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

sockaddr_in endpoint(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

void setTimeouts(int fd) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The probe servers: each answers a datagram, or a connection, with the
// source it saw, until `stop`.
class ProbeServers {
 public:
  p2p::Status open() {
    for (int i = 0; i < 2; ++i) {
      auto at = endpoint(NatTopology::kProbeIps[i], kProbePort);
      int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      fds_.push_back(std::make_unique<Fd>(u));
      fds_.push_back(std::make_unique<Fd>(t));
      int one = 1;
      ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (u < 0 || t < 0 || ::bind(u, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          ::bind(t, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(t, 8) != 0)
        return p2p::fail(std::string("probe server at ") + NatTopology::kProbeIps[i] + ": " + std::strerror(errno));
    }
    thread_ = std::thread([this] { serve(); });
    return {};
  }
  ~ProbeServers() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> p;
      for (auto& f : fds_) p.push_back({f->fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (i % 2 == 0) {
          char buf[64];
          if (::recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
          auto text = endpointText(from);
          ::sendto(p[i].fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        } else {
          Fd c(::accept4(p[i].fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
          if (c.fd < 0) continue;
          auto text = endpointText(from);
          (void)::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  std::vector<std::unique_ptr<Fd>> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// From the calling thread's network: one local port, towards both probe
// servers; what each saw.
p2p::Result<NatTopology::Mapping> probeFromHere(bool tcp, uint16_t port) {
  NatTopology::Mapping m;
  m.localPort = port;
  auto local = endpoint("0.0.0.0", port);
  auto bound = [&]() -> p2p::Result<std::unique_ptr<Fd>> {
    auto s = std::make_unique<Fd>(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(s->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setTimeouts(s->fd);
    if (s->fd < 0 || ::bind(s->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return p2p::fail("probe: bind port " + std::to_string(port) + ": " + std::strerror(errno));
    return s;
  };
  if (tcp) {
    // Two connections from the one port (as a daemon's dials leave from
    // its listen port).
    for (int i = 0; i < 2; ++i) {
      auto s = bound();
      if (!s) return s.error();
      auto to = endpoint(NatTopology::kProbeIps[i], kProbePort);
      if (::connect((*s)->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return p2p::fail(std::string("probe: connect ") + NatTopology::kProbeIps[i] + ": " + std::strerror(errno));
      char buf[64];
      ssize_t n = ::recv((*s)->fd, buf, sizeof buf, 0);
      if (n <= 0) return p2p::fail(std::string("probe: no answer from ") + NatTopology::kProbeIps[i]);
      m.seen[i] = std::string(buf, size_t(n));
    }
    return m;
  }
  // One socket towards both (a datagram may be lost: a few rounds).
  auto s = bound();
  if (!s) return s.error();
  for (int round = 0; round < 3 && (m.seen[0].empty() || m.seen[1].empty()); ++round) {
    for (int i = 0; i < 2; ++i) {
      if (!m.seen[i].empty()) continue;
      auto to = endpoint(NatTopology::kProbeIps[i], kProbePort);
      ::sendto((*s)->fd, "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    for (;;) {
      char buf[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom((*s)->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      auto who = endpointText(from);
      for (int i = 0; i < 2; ++i)
        if (who == std::string(NatTopology::kProbeIps[i]) + ":" + std::to_string(kProbePort))
          m.seen[i] = std::string(buf, size_t(n));
      if (!m.seen[0].empty() && !m.seen[1].empty()) break;
    }
  }
  for (int i = 0; i < 2; ++i)
    if (m.seen[i].empty()) return p2p::fail(std::string("probe: no answer from ") + NatTopology::kProbeIps[i]);
  return m;
}

}  // namespace

std::string_view natKindName(NatKind kind) {
  switch (kind) {
    case NatKind::None: return "none";
    case NatKind::EndpointIndependent: return "eim";
    case NatKind::Symmetric: return "symmetric";
  }
  return "?";
}

std::string_view directTransportName(DirectTransport t) {
  switch (t) {
    case DirectTransport::Any: return "any";
    case DirectTransport::Tcp: return "tcp";
    case DirectTransport::Quic: return "quic";
  }
  return "?";
}

// --- LabPeer ---------------------------------------------------------------

LabPeer::~LabPeer() {
  if (!net_) return;
  net_->run([this] {
    if (node_ && !stopped_) stopped_ = node_->stop();
    node_.reset();
    // The services go with the thread that made them.
    services_ = {};
  });
}

HttpReply LabPeer::get(const std::string& target) {
  return net_->run([&] { return httpGet(node_->bridgePort(), target); });
}

std::optional<ExitStatus> LabPeer::stop() {
  if (!node_ || stopped_) return stopped_;
  stopped_ = net_->run([&] { return node_->stop(); });
  return stopped_;
}

// --- NatTopology ---------------------------------------------------------

p2p::Result<std::unique_ptr<NatTopology>> NatTopology::create(const NatTopologyOptions& options) {
  if (nftProgram().empty()) return p2p::fail("nft (nftables) is not installed");
  std::unique_ptr<NatTopology> t(new NatTopology());
  t->options_ = options;
  std::string templ = (fs::temp_directory_path() / "qivpeer-nattopo-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return p2p::fail("mkdtemp " + templ);
  t->dir_ = templ;

  const std::string bridge = "qivnat" + std::to_string(topologiesMade++);
  if (auto st = makeLanBridge(bridge); !st) return st.error();
  t->bridge_ = bridge;
  for (const char* ip : kProbeIps)
    if (auto st = runIp({"addr", "add", std::string(ip) + "/24", "dev", bridge}); !st) return st.error();

  for (int i = 0; i < options.relays; ++i) {
    Relay r;
    r.ip = kPrefix + std::to_string(21 + i);
    auto net = LinkedNetwork::onBridge(bridge, r.ip + "/24");
    if (!net) return net.error();
    r.net = std::move(*net);
    auto peer = t->startIn(*r.net, {"-relay"});
    if (!peer) return p2p::fail("relay " + r.ip + ": " + peer.error().message);
    r.peer = std::move(*peer);
    t->relays_.push_back(std::move(r));
  }
  for (size_t i = 0; i < options.sites.size(); ++i)
    if (auto st = t->addSite(i, options.sites[i]); !st) return st.error();
  return t;
}

p2p::Status NatTopology::addSite(size_t index, NatKind kind) {
  Site s;
  s.kind = kind;
  s.publicIp = kPrefix + std::to_string(101 + index);
  if (kind == NatKind::None) {
    auto net = LinkedNetwork::onBridge(bridge_, s.publicIp + "/24");
    if (!net) return net.error();
    s.node = std::move(*net);
    s.nodeIp = s.publicIp;
    sites_.push_back(std::move(s));
    return {};
  }
  auto router = LinkedNetwork::onBridge(bridge_, s.publicIp + "/24");
  if (!router) return router.error();
  s.router = std::move(*router);
  const std::string lanNet = "192.168." + std::to_string(10 + index) + ".";
  s.nodeIp = lanNet + "2";
  auto node = s.router->run([&] { return LinkedNetwork::create(lanNet + "1/24", s.nodeIp + "/24"); });
  if (!node) return node.error();
  s.node = std::move(*node);
  if (auto st = s.node->run([&] { return runIp({"route", "add", "default", "via", lanNet + "1"}); }); !st) return st;
  const std::string wan = s.router->thereInterface();
  const std::string lan = s.node->hereInterface();
  const fs::path rules = fs::path(dir_) / ("router" + std::to_string(index) + ".nft");
  auto routed = s.router->run([&]() -> p2p::Status {
    std::ofstream f("/proc/sys/net/ipv4/ip_forward");
    f << "1\n";
    f.close();
    if (!f) return p2p::fail("enable forwarding");
    return loadRules(rules, routerRules(kind, wan, lan));
  });
  if (!routed) return routed;
  sites_.push_back(std::move(s));
  return {};
}

NatTopology::~NatTopology() {
  for (auto& r : relays_) r.peer.reset();
  relays_.clear();
  for (auto& s : sites_) {
    s.node.reset();
    s.router.reset();
  }
  sites_.clear();
  // Its addresses would shadow the next topology's.
  if (!bridge_.empty()) (void)runIp({"link", "del", bridge_});
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

p2p::Result<std::unique_ptr<LabPeer>> NatTopology::startIn(LinkedNetwork& net, std::vector<std::string> flags) {
  std::unique_ptr<LabPeer> p(new LabPeer());
  p->net_ = &net;
  std::string failure = net.run([&]() -> std::string {
    auto services = LocalServices::start();
    if (!services) return "local services: " + services.error().message;
    p->services_ = std::move(*services);
    NodeStart how;
    how.program = options_.program;
    how.p2pPort = kP2pPort;
    how.bridgePort = kBridgePort;
    how.args = std::move(flags);
    auto node = QivNode::start(std::move(how));
    if (!node) return node.error().message;
    p->node_ = std::move(*node);
    return {};
  });
  if (!failure.empty()) return p2p::fail(failure);
  return p;
}

p2p::Result<std::unique_ptr<LabPeer>> NatTopology::startPeer(size_t site, std::vector<std::string> flags) {
  return startIn(siteNetwork(site), std::move(flags));
}

std::string NatTopology::relaysFlag(DirectTransport over) const {
  const std::string port = std::to_string(kP2pPort);
  const std::string tail = over == DirectTransport::Quic ? "/udp/" + port + "/quic-v1" : "/tcp/" + port;
  std::string v;
  for (const auto& r : relays_) v += (v.empty() ? "" : ",") + std::string("/ip4/") + r.ip + tail + "/p2p/" + r.peer->id();
  return v;
}

std::vector<std::string> NatTopology::relayIps() const {
  std::vector<std::string> ips;
  for (const auto& r : relays_) ips.push_back(r.ip);
  return ips;
}

p2p::Status NatTopology::restrictDirect(size_t site, DirectTransport t) {
  const fs::path file = fs::path(dir_) / ("direct" + std::to_string(site) + ".nft");
  auto text = directRules(t, relayIps());
  return siteNetwork(site).run([&] { return loadRules(file, text); });
}

p2p::Result<NatTopology::Mapping> NatTopology::probe(size_t site, bool tcp) {
  ProbeServers servers;
  if (auto st = servers.open(); !st) return st.error();
  // A port no daemon of the lab listens on, new for each probe so no old
  // mapping of the router answers for it.
  static int probesMade = 0;
  const uint16_t port = uint16_t(40000 + (probesMade++ % 20000));
  return siteNetwork(site).run([&] { return probeFromHere(tcp, port); });
}

}  // namespace qiv::e2e
