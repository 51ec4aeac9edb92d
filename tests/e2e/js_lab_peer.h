#pragma once
// js-libp2p with its hole punching (tests/interop/dcutr_peer.mjs) as the
// node of a NAT lab site, started in that site's network. It prints JSON
// lines (see the script's header); this reads them as events.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json_line.h"
#include "nat_lab_topology.h"
#include "process.h"

namespace qiv::e2e {

class JsLabPeer {
 public:
  // Starts the script with `args` in `net`; returns once it listens.
  static p2p::Result<std::unique_ptr<JsLabPeer>> start(LinkedNetwork& net, std::vector<std::string> args);
  // Stops it (SIGTERM, then a kill). Must go before its network does.
  ~JsLabPeer();
  JsLabPeer(const JsLabPeer&) = delete;
  JsLabPeer& operator=(const JsLabPeer&) = delete;

  const std::string& id() const { return id_; }
  // The first line with "event": `name` (and `match`, when given), by the
  // end of `wait`.
  std::optional<interop::JsonLine> event(const std::string& name,
                                         const std::function<bool(const interop::JsonLine&)>& match = {},
                                         Millis wait = defaultWait) const;
  // Everything it printed, for failure messages.
  std::string transcript() const;

  // Listening on the lab's p2p port over TCP and QUIC, and announcing the
  // site's public TCP address: js never learns a public TCP address from
  // what others observe, and behind a NAT not even from AutoNAT. Without
  // a NAT the public QUIC address is announced too; behind one js's QUIC
  // address is the one its client socket is observed at, which js would
  // confirm only with AutoNAT servers in four distinct networks, so it is
  // taken as confirmed (see tests/interop/README.md).
  static std::vector<std::string> siteArgs(const NatTopology& lab, size_t site);

 private:
  JsLabPeer() = default;
  std::unique_ptr<Process> proc_;
  std::string id_;
};

// The first relay of the lab as "/ip4/.../tcp/<port>/p2p/<id>" (or its
// QUIC address).
std::string firstRelay(const NatTopology& lab, DirectTransport over = DirectTransport::Tcp);

}  // namespace qiv::e2e
