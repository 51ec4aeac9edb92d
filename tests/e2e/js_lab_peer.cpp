#include "js_lab_peer.h"

#include <csignal>

#include "js_qiv_peer.h"

namespace qiv::e2e {

p2p::Result<std::unique_ptr<JsLabPeer>> JsLabPeer::start(LinkedNetwork& net, std::vector<std::string> args) {
  if (!jsInstalled()) return p2p::fail("js packages not installed (run scripts/npm-deps.sh)");
  SpawnOptions o;
  o.program = nodeExecutable();
  if (o.program.empty()) return p2p::fail("node is not on PATH");
  o.cwd = interopFolder().string();
  o.args = {"--import", "./polyfill.mjs", "dcutr_peer.mjs"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  std::unique_ptr<JsLabPeer> peer(new JsLabPeer());
  // Started from the network's thread, so its sockets are that network's.
  auto proc = net.run([&] { return Process::spawn(o); });
  if (!proc) return proc.error();
  peer->proc_ = std::move(*proc);
  auto ready = peer->event("ready");
  if (!ready || !ready->str("peerId")) return p2p::fail("dcutr_peer.mjs did not start:\n" + peer->transcript());
  peer->id_ = *ready->str("peerId");
  return peer;
}

JsLabPeer::~JsLabPeer() {
  if (!proc_) return;
  if (proc_->signalWhenHandled(SIGTERM, Millis(5'000))) (void)proc_->waitExit(Millis(10'000));
  proc_.reset();  // kills it if it is still there
}

std::optional<interop::JsonLine> JsLabPeer::event(const std::string& name,
                                                  const std::function<bool(const interop::JsonLine&)>& match,
                                                  Millis wait) const {
  return jsEvent(*proc_, name, match, 0, wait);
}

std::string JsLabPeer::transcript() const {
  return "--- js " + id_ + " stdout:\n" + proc_->out().text() + "--- stderr:\n" + proc_->err().text();
}

std::vector<std::string> JsLabPeer::siteArgs(const NatTopology& lab, size_t site) {
  const std::string port = std::to_string(NatTopology::kP2pPort);
  const std::string ip = "/ip4/" + lab.sitePublicIp(site);
  std::vector<std::string> args = {"--listen", "/ip4/0.0.0.0/tcp/" + port, "--listen", "/ip4/0.0.0.0/udp/" + port + "/quic-v1",
                                   "--announce", ip + "/tcp/" + port};
  // Behind a NAT, the NAT's address with the listening port would be a
  // dead end for QUIC (js never sends from that port), and js dials a
  // peer's addresses one at a time.
  if (lab.siteKind(site) == NatKind::None)
    args.insert(args.end(), {"--announce", ip + "/udp/" + port + "/quic-v1"});
  else
    args.insert(args.end(), {"--confirm-observed", "quic"});
  return args;
}

std::string firstRelay(const NatTopology& lab, DirectTransport over) {
  auto all = lab.relaysFlag(over);
  return all.substr(0, all.find(','));
}

}  // namespace qiv::e2e
