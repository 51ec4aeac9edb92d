// Drives hole-punch attempts in the NAT lab for bench/run-nat-table.sh:
//   nat_table_driver <qivpeer> <listener nat> <dialler nat> <tcp|quic> <attempts> [<listener kind> <dialler kind>]
// NAT kinds: none, eim, symmetric. Node kinds: ours (the daemon), js
// (js-libp2p, tests/interop/dcutr_peer.mjs). One topology, one listener;
// every attempt starts a fresh dialler in a site of its own that reaches
// the listener through its relayed address (or its public one, when it has
// no NAT) and waits for a direct connection. Prints one line per attempt:
//   attempt <i> ok|fail <ms from relayed to direct, or -1> [why]
// The time is the dialler's: our dialler's polls of its connections, or
// js's own clock between its relayed and its direct connection. A failed
// attempt of our dialler tells whether the relayed connection still
// carried a read ("stayed relayed") or not ("relay lost").
// Needs CAP_SYS_ADMIN (it makes network namespaces of its own).
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "fixture_http.h"
#include "js_lab_peer.h"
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

// The implementation on one side of an attempt, started in its site's
// network.
enum class NodeKind { Ours, Js };
std::optional<NodeKind> nodeKind(const std::string& s) {
  if (s == "ours") return NodeKind::Ours;
  if (s == "js") return NodeKind::Js;
  return std::nullopt;
}

// How long a dialler waits for the direct connection once it reached the
// listener.
constexpr auto kDirectWait = 30'000ms;
// js's chain height: js answers chain-read like a node of this chain, so
// our dialler reads it as it reads any peer.
constexpr std::string_view kJsHeight = "\"height\":7";

// With NAT_DRIVER_LOGS set, a failed attempt writes both sides' logs to
// standard error.
bool logsWanted() { return std::getenv("NAT_DRIVER_LOGS") != nullptr; }

bool pollUntil(const std::function<bool()>& cond, std::chrono::milliseconds guard) {
  auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= list.size();) {
    auto end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool isQuic(const std::string& addr) { return addr.find("/quic-v1") != std::string::npos; }

// The listener of a run, either kind, and the address diallers reach it at.
struct Listener {
  std::unique_ptr<LabPeer> ours;
  std::unique_ptr<JsLabPeer> js;
  std::string target;
  std::string id() const { return ours ? ours->id() : js->id(); }
  std::string log() const { return ours ? "--- listener " + ours->id() + ":\n" + ours->log() : js->transcript(); }
};

p2p::Result<Listener> startListener(NatTopology& lab, NodeKind kind, DirectTransport t) {
  Listener l;
  const std::string relays = lab.relaysFlag(t);
  const bool behindNat = lab.siteKind(0) != NatKind::None;
  if (kind == NodeKind::Ours) {
    auto a = lab.startPeer(0, {"-relays=" + relays});
    if (!a) return a.error();
    l.ours = std::move(*a);
    if (behindNat) {
      std::string failure;
      l.target = awaitReachable(*l.ours, t, "", 60'000ms, failure);
      if (!failure.empty()) return p2p::fail(failure);
    }
  } else {
    auto args = JsLabPeer::siteArgs(lab, 0);
    args.insert(args.end(), {"--answer", ownChainHealth(kJsHeight)});
    if (behindNat) args.insert(args.end(), {"--relay", split(relays).front()});
    auto j = JsLabPeer::start(lab.siteNetwork(0), args);
    if (!j) return j.error();
    l.js = std::move(*j);
    if (behindNat) {
      if (!l.js->event("reserved", {}, 60'000ms)) return p2p::fail("js holds no reservation\n" + l.js->transcript());
      l.target = split(relays).front() + "/p2p-circuit/p2p/" + l.js->id();
    }
  }
  // Without a NAT the listener is public and holds no reservation: it is
  // dialled at its own address.
  if (!behindNat) l.target = punchAddress(lab, 0, t) + "/p2p/" + l.id();
  return l;
}

struct Attempt {
  bool ok = false;
  long ms = -1;
  std::string why;
};

long millisBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// Our daemon as the dialler in `site` (a site of its own: no mapping of an
// earlier attempt is left in either NAT).
Attempt oursDials(NatTopology& lab, const Listener& l, size_t site, DirectTransport t) {
  auto b = lab.startPeer(site, {"-relays=" + lab.relaysFlag(t), "-seeds=" + l.target, "-remote=" + l.id()});
  if (!b) return {false, -1, b.error().message};
  // Its own public address first, so the punch has something to aim at
  // (never advertised behind a symmetric NAT: no wait there).
  const std::string mine = "\"" + punchAddress(lab, site, t) + "/p2p/" + (*b)->id() + "\"";
  if (lab.siteKind(site) != NatKind::Symmetric)
    pollUntil([&] { return (*b)->get("/qiv-self").body.find(mine) != std::string::npos; }, 15'000ms);
  auto reads = [&] { return (*b)->get("/qiv-mainnet/health").status == 200; };
  if (!pollUntil(reads, 30'000ms)) return {false, -1, "no read"};
  auto timing = awaitDirect(**b, l.id(), t, kDirectWait);
  if (!timing.direct) {
    if (logsWanted())
      std::cerr << "--- dialler " << (*b)->id() << ":\n" << (*b)->log() << "\n" << (*b)->get("/qiv-connections").body << "\n" << l.log() << "\n";
    return {false, -1, reads() ? "stayed relayed" : "relay lost"};
  }
  return {true, timing.relayed ? millisBetween(*timing.relayed, *timing.direct) : 0, ""};
}

// js as the dialler in `site`.
Attempt jsDials(NatTopology& lab, const Listener& l, size_t site, DirectTransport t) {
  auto args = JsLabPeer::siteArgs(lab, site);
  args.insert(args.end(), {"--dial", l.target, "--timeout", std::to_string(kDirectWait.count())});
  auto j = JsLabPeer::start(lab.siteNetwork(site), args);
  if (!j) return {false, -1, j.error().message};
  auto& js = **j;
  auto outcome = js.event("outcome", {}, kDirectWait + 30'000ms);
  if (!outcome) {
    auto dialed = js.event("dialed", {}, 0ms);
    return {false, -1, dialed && dialed->boolean("ok") == false ? "no dial" : "no outcome"};
  }
  if (outcome->boolean("direct") != true) {
    if (logsWanted()) {
      std::cerr << js.transcript() << "\n" << l.log() << "\n";
      for (size_t i = 0; i < lab.relayCount(); ++i) std::cerr << "--- relay " << i << ":\n" << lab.relay(i).log() << "\n";
    }
    return {false, -1, "stayed relayed"};
  }
  if (isQuic(outcome->str("remoteAddr").value_or("")) != (t == DirectTransport::Quic))
    return {false, -1, "direct over the other transport"};
  return {true, long(outcome->number("afterRelayedMs").value_or(-1)), ""};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: nat_table_driver <qivpeer> <listener nat> <dialler nat> <tcp|quic> <attempts> "
                 "[<listener kind> <dialler kind>]\n";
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
  auto listener = startListener(**lab, *kindA, t);
  if (!listener) {
    std::cerr << listener.error().message << "\n";
    return 1;
  }
  for (int i = 0; i < attempts; ++i) {
    const size_t site = size_t(1 + i);
    auto r = *kindB == NodeKind::Ours ? oursDials(**lab, *listener, site, t) : jsDials(**lab, *listener, site, t);
    std::cout << "attempt " << i << (r.ok ? " ok " : " fail ") << r.ms << (r.why.empty() ? "" : " " + r.why) << std::endl;
  }
  return 0;
}
