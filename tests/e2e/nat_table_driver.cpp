// Drives hole-punch attempts in the NAT lab for bench/run-nat-table.sh:
//   nat_table_driver <qivpeer> <listener nat> <dialler nat> <tcp|quic> <attempts> [ours|... per side]
// NAT kinds: none, eim, symmetric. One topology, one listener; every
// attempt starts a fresh dialler in a site of its own that reads the listener through its
// relayed address (or its public one, when it has no NAT) and waits for a
// direct connection. Prints one line per attempt:
//   attempt <i> ok|fail <ms from relayed to direct, or -1>
// Needs CAP_SYS_ADMIN (it makes network namespaces of its own).
#include <chrono>
#include <functional>
#include <thread>
#include <iostream>
#include <string>

#include "netns.h"
#include "punch_lab_steps.h"

using namespace qiv::e2e;
using namespace std::chrono_literals;

namespace {

std::optional<NatKind> natKind(const std::string& s) {
  if (s == "none") return NatKind::None;
  if (s == "eim") return NatKind::EndpointIndependent;
  if (s == "symmetric") return NatKind::Symmetric;
  return std::nullopt;
}

// The implementation on one side of an attempt. Only our daemon so far;
// other kinds start their node in the same site network.
enum class NodeKind { Ours };
std::optional<NodeKind> nodeKind(const std::string& s) {
  if (s == "ours") return NodeKind::Ours;
  return std::nullopt;
}

bool pollUntil(const std::function<bool()>& cond, std::chrono::milliseconds guard) {
  auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

struct Attempt {
  bool ok = false;
  long ms = -1;
  std::string why;
};

// One attempt: a fresh dialler in a site of its own (`site`: no mapping
// of an earlier attempt is left in either NAT) reads the listener `a`
// (site 0) at `target` and waits for a direct connection over `t`.
Attempt attempt(NatTopology& lab, LabPeer& a, const std::string& target, size_t site, NodeKind dialler,
                DirectTransport t) {
  Attempt r;
  (void)dialler;  // NodeKind::Ours
  auto b = lab.startPeer(site, {"-relays=" + lab.relaysFlag(t), "-seeds=" + target, "-remote=" + a.id()});
  if (!b) return {false, -1, b.error().message};
  // Its own public address first, so the punch has something to aim at
  // (never advertised behind a symmetric NAT: the wait just runs out).
  const std::string mine = "\"" + punchAddress(lab, site, t) + "/p2p/" + (*b)->id() + "\"";
  pollUntil([&] { return (*b)->get("/qiv-self").body.find(mine) != std::string::npos; }, 15'000ms);
  HttpReply reply;
  bool read = pollUntil([&] {
    reply = (*b)->get("/qiv-mainnet/health");
    return reply.status == 200;
  }, 30'000ms);
  if (!read) return {false, -1, "no read"};
  auto timing = awaitDirect(**b, a.id(), t, 30'000ms);
  if (!timing.direct) return {false, -1, "stayed relayed"};
  r.ok = true;
  r.ms = timing.relayed ? long(std::chrono::duration_cast<std::chrono::milliseconds>(*timing.direct - *timing.relayed).count()) : 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: nat_table_driver <qivpeer> <listener nat> <dialler nat> <tcp|quic> <attempts> [<kind a> <kind b>]\n";
    return 2;
  }
  auto natA = natKind(argv[2]), natB = natKind(argv[3]);
  const std::string transport = argv[4];
  const int attempts = std::stoi(argv[5]);
  auto kindA = nodeKind(argc > 6 ? argv[6] : "ours"), kindB = nodeKind(argc > 7 ? argv[7] : "ours");
  if (!natA || !natB || (transport != "tcp" && transport != "quic") || !kindA || !kindB) {
    std::cerr << "unknown NAT kind, transport or node kind\n";
    return 2;
  }
  const DirectTransport t = transport == "quic" ? DirectTransport::Quic : DirectTransport::Tcp;
  if (auto st = enterPrivateNetwork(); !st) {
    std::cerr << "no private networks: " << st.error().message << "\n";
    return 3;
  }
  NatTopologyOptions o;
  o.program = argv[1];
  o.relays = 4;
  o.sites = {*natA};
  for (int i = 0; i < attempts; ++i) o.sites.push_back(*natB);
  auto lab = NatTopology::create(o);
  if (!lab) {
    std::cerr << lab.error().message << "\n";
    return 1;
  }
  for (size_t site = 0; site < (*lab)->siteCount(); ++site)
    if (auto st = (*lab)->restrictDirect(site, t); !st) {
      std::cerr << st.error().message << "\n";
      return 1;
    }
  auto a = (*lab)->startPeer(0, {"-relays=" + (*lab)->relaysFlag(t)});
  if (!a) {
    std::cerr << a.error().message << "\n";
    return 1;
  }
  // A listener without a NAT is public and holds no reservation: it is
  // dialled at its own address.
  std::string target = "/ip4/" + (*lab)->sitePublicIp(0) + (t == DirectTransport::Quic ? "/udp/" : "/tcp/") +
                       std::to_string(NatTopology::kP2pPort) + (t == DirectTransport::Quic ? "/quic-v1" : "") +
                       "/p2p/" + (*a)->id();
  if (*natA != NatKind::None) {
    std::string failure;
    target = awaitReachable(**a, t, "", 60'000ms, failure);
    if (!failure.empty()) {
      std::cerr << failure << "\n";
      return 1;
    }
  }
  for (int i = 0; i < attempts; ++i) {
    auto r = attempt(**lab, **a, target, size_t(1 + i), *kindB, t);
    std::cout << "attempt " << i << (r.ok ? " ok " : " fail ") << r.ms << (r.why.empty() ? "" : " " + r.why) << std::endl;
  }
  return 0;
}
