/*
 * Builds a small NAT setup from the outside in: a bridge in the caller's network, a router joined
 * to it, then a node network created from inside the router's. Forwarding, the nft rules and the
 * optional gateway or garbage responder are then set up inside the router's network, because
 * sockets and processes belong to the network they start in. Each piece is stored in the lab as
 * soon as it exists, so an early error return lets the destructor undo just what was made.
 * Teardown runs the other way, from the gateway to the bridge.
 */
#include "nat_lab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qiv::e2e {

namespace fs = std::filesystem;

namespace {

int labsMade = 0;  // bridge names, unique within the process

// Takes the first path that is executable and does not search PATH. An empty string means none was
// found, which callers must test for.
std::string findProgram(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Runs a program to its end in the calling thread's network; its output.
p2p::Result<std::string> runToEnd(const std::string& program, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  auto p = Process::spawn(o);
  if (!p) return p.error();
  auto status = (*p)->waitExit();
  // An empty status, meaning the program did not end, also differs from exit 0, so it takes the
  // same failure path.
  if (status != std::optional<ExitStatus>(ExitStatus::exitedWith(0)))
    return p2p::fail(program + ": " + (status ? status->describe() : "did not end") + ": " + (*p)->err().text());
  return (*p)->out().text();
}

p2p::Status writeFile(const fs::path& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  // The stream buffers its text, so a write the kernel refuses, as /proc may, can show only at the
  // close. The check has to come after it.
  f.close();
  if (!f) return p2p::fail("write " + path.string());
  return {};
}

// The router's tables: forwarding from the private side and back, the
// gateway's chains (filled by miniupnpd) and a port-preserving masquerade
// towards the public side.
std::string ruleset(const std::string& wan, const std::string& lan) {
  // A new connection from the public side matches neither accept rule and falls through to the
  // gateway's chain; while that is empty, the drop policy ends it. The table and chain names must
  // match those in gatewayConfig, or the gateway's mappings would not land in these hooks.
  return "table inet qivlab {\n"
         "  chain forward {\n"
         "    type filter hook forward priority 0; policy drop;\n"
         "    ct state established,related accept\n"
         "    iifname \"" + lan + "\" oifname \"" + wan + "\" accept\n"
         "    jump miniupnpd\n"
         "  }\n"
         "  chain miniupnpd {\n"
         "  }\n"
         "  chain prerouting {\n"
         "    type nat hook prerouting priority -100; policy accept;\n"
         "    jump prerouting_miniupnpd\n"
         "  }\n"
         "  chain postrouting {\n"
         "    type nat hook postrouting priority 100; policy accept;\n"
         "    jump postrouting_miniupnpd\n"
         "    oifname \"" + wan + "\" masquerade\n"
         "  }\n"
         "  chain prerouting_miniupnpd {\n"
         "  }\n"
         "  chain postrouting_miniupnpd {\n"
         "  }\n"
         "}\n";
}

std::string gatewayConfig(const NatLabOptions& o, const std::string& wan, const std::string& lan) {
  std::string c;
  c += "ext_ifname=" + wan + "\n";
  c += "listening_ip=" + lan + "\n";
  c += "http_port=0\n";
  c += std::string("enable_upnp=") + (o.upnp ? "yes" : "no") + "\n";
  c += std::string("enable_natpmp=") + (o.natpmp ? "yes" : "no") + "\n";
  c += "ipv6_disable=yes\n";
  c += "secure_mode=yes\n";
  c += "system_uptime=no\n";
  c += "notify_interval=60\n";
  c += "clean_ruleset_interval=600\n";
  c += "uuid=6a3f1c2e-8b4d-4e5f-9a1b-2c3d4e5f6a7b\n";
  c += "upnp_table_name=qivlab\n";
  c += "upnp_nat_table_name=qivlab\n";
  c += "upnp_forward_chain=miniupnpd\n";
  c += "upnp_nat_chain=prerouting_miniupnpd\n";
  c += "upnp_nat_postrouting_chain=postrouting_miniupnpd\n";
  if (!o.refuseAll) c += "allow 1024-65535 192.168.7.0/24 1024-65535\n";
  c += "deny 0-65535 0.0.0.0/0 0-65535\n";
  return c;
}

}  // namespace

p2p::Result<std::unique_ptr<NatLab>> NatLab::create(const NatLabOptions& options) {
  const std::string nft = findProgram({"/usr/sbin/nft", "/sbin/nft"});
  if (nft.empty()) return p2p::fail("nft (nftables) is not installed");
  const std::string miniupnpd = findProgram({"/usr/sbin/miniupnpd"});
  // The gateway program is required only when a protocol is asked of it, so the other labs run
  // without it installed.
  if ((options.upnp || options.natpmp) && miniupnpd.empty())
    return p2p::fail("miniupnpd (miniupnpd-nftables) is not installed");

  std::unique_ptr<NatLab> lab(new NatLab());
  std::string templ = (fs::temp_directory_path() / "qivpeer-natlab-XXXXXX").string();
  // mkdtemp replaces the X's inside templ's own buffer, so templ holds the real path afterwards.
  if (!::mkdtemp(templ.data())) return p2p::fail("mkdtemp " + templ);
  lab->dir_ = templ;

  // The public side: a bridge, and this network's own public address.
  const std::string bridge = "qivpub" + std::to_string(labsMade++);
  if (auto st = makeLanBridge(bridge); !st) return st.error();
  // Set only once the bridge exists, since the destructor deletes whatever name stands here.
  lab->bridge_ = bridge;
  if (auto st = runIp({"addr", "add", std::string(kPublicPeerIp) + "/24", "dev", bridge}); !st) return st.error();

  auto router = LinkedNetwork::onBridge(bridge, std::string(kRouterPublicIp) + "/24");
  if (!router) return router.error();
  lab->router_ = std::move(*router);
  const std::string wan = lab->router_->thereInterface();

  // The private network, made from inside the router's.
  auto node = lab->router_->run([] { return LinkedNetwork::create("192.168.7.1/24", std::string(kNodeIp) + "/24"); });
  if (!node) return node.error();
  lab->node_ = std::move(*node);
  // The node's link was made from inside the router's network, so its near end is the router's
  // private interface. Both wan and lan therefore name interfaces of the router, where the rules
  // are loaded.
  const std::string lan = lab->node_->hereInterface();
  if (auto st = lab->node_->run([] { return runIp({"route", "add", "default", "via", "192.168.7.1"}); }); !st)
    return st.error();

  const fs::path dir = lab->dir_;
  NatLab* raw = lab.get();
  auto routed = lab->router_->run([&]() -> p2p::Status {
    // Forwarding is a setting of each network; this is the router's.
    if (auto st = writeFile("/proc/sys/net/ipv4/ip_forward", "1\n"); !st) return st;
    if (auto st = writeFile(dir / "router.nft", ruleset(wan, lan)); !st) return st;
    // Loaded before the gateway starts, because its configuration refers to these chains.
    if (auto out = runToEnd(nft, {"-f", (dir / "router.nft").string()}); !out) return out.error();
    if (options.garbageNatPmp) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(5351);
      ::inet_pton(AF_INET, "192.168.7.1", &sa.sin_addr);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) ::close(fd);
        return p2p::fail("bind the NAT-PMP port");
      }
      raw->garbageFd_ = fd;
      // Each request gets a reply of a protocol version that does not
      // exist; it ends when the socket is shut down.
      raw->garbage_ = std::thread([fd] {
        for (;;) {
          uint8_t buf[64];
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) return;
          // The second byte is formed as a proper NAT-PMP reply would have it, 0x80 plus the
          // request's opcode: opcode 1 gets 0x81, and a one-byte request gets 0x80. Only the
          // version in front is wrong there.
          uint8_t reply[16] = {7, uint8_t(0x80 | (n > 1 ? buf[1] : 0))};
          ::sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      });
    }
    if (!options.upnp && !options.natpmp) return {};
    if (auto st = writeFile(dir / "miniupnpd.conf", gatewayConfig(options, wan, lan)); !st) return st;
    SpawnOptions o;
    o.program = miniupnpd;
    // With -d miniupnpd stays in the foreground and logs to its console, so the process held here
    // is the daemon itself and its output can be watched for the ready line.
    o.args = {"-d", "-f", (dir / "miniupnpd.conf").string(), "-P", (dir / "miniupnpd.pid").string()};
    auto p = Process::spawn(o);
    if (!p) return p.error();
    lab->gateway_ = std::move(*p);
    return {};
  });
  if (!routed) return routed.error();
  if (lab->gateway_) {
    // Ready once it listens for requests (it says so as it starts each).
    auto ready = lab->gateway_->waitForLine([&](const std::string& l) {
      // With both protocols on, the UPnP line alone is awaited.
      return l.find(options.upnp ? "HTTP listening on port" : "Listening for NAT-PMP") != std::string::npos;
    });
    if (!ready) return p2p::fail("miniupnpd did not start:\n" + lab->gatewayLog());
  }
  return lab;
}

NatLab::~NatLab() {
  if (gateway_) {
    router_->run([this] {
      ::kill(gateway_->pid(), SIGTERM);
      // SIGTERM gives the gateway up to five seconds to end by itself before it is killed.
      if (!gateway_->waitExit(Millis(5000))) gateway_->kill();
      gateway_.reset();
    });
  }
  if (garbage_.joinable()) {
    ::shutdown(garbageFd_, SHUT_RDWR);
    // Joined before the descriptor is closed, or the thread could go on using a number that has
    // since been given to another file.
    garbage_.join();
  }
  if (garbageFd_ >= 0) ::close(garbageFd_);
  node_.reset();
  router_.reset();
  // Its address and route would shadow the next lab's.
  if (!bridge_.empty()) (void)runIp({"link", "del", bridge_});
  // With an error code remove_all reports a failure instead of throwing, which would end the
  // process from a destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

p2p::Result<std::string> NatLab::routerRules() {
  const std::string nft = findProgram({"/usr/sbin/nft", "/sbin/nft"});
  return router_->run([&] { return runToEnd(nft, {"list", "ruleset"}); });
}

// Standard error comes first, then standard output; a lab without a gateway gives an empty string.
std::string NatLab::gatewayLog() const { return gateway_ ? gateway_->err().text() + gateway_->out().text() : ""; }

}  // namespace qiv::e2e
