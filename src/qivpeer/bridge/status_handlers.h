#pragma once
// The bridge's three read-only status documents: the node itself
// ("/qiv-self"), the peers verified in the last 90 seconds ("/qiv-peers")
// and the open connections ("/qiv-connections"). Each is built afresh per
// request and sent as compact JSON with sorted members and one line feed.
// A request whose host is not a loopback name is refused first (403 "local
// bridge only", see local_host.h), before the guard.
#include <memory>
#include <vector>

#include "p2p/core/connection.h"
#include "p2p/multiformats/multiaddr.h"
#include "qivpeer/bridge/http_message.h"
#include "qivpeer/hosted_relay.h"
#include "qivpeer/registry.h"

namespace p2p::host {
class Host;
}

namespace qiv::bridge {

// What the documents need of the host, so tests can show connections a
// loopback host cannot have (relayed, QUIC).
class HostFacts {
 public:
  virtual ~HostFacts() = default;
  virtual p2p::PeerId id() const = 0;
  // The advertised addresses, in the host's order.
  virtual std::vector<p2p::Multiaddr> addrs() const = 0;
  // The open connections, in the host's order.
  virtual std::vector<p2p::ConnectionInfo> connections() const = 0;
  virtual HostedRelayReservation::Status relayStatus(const HostedRelayReservation& r) const = 0;
};

std::shared_ptr<HostFacts> factsOf(std::shared_ptr<p2p::host::Host> host);

// The common guard of the status routes: GET exactly, no (or an empty)
// Origin, no query (a lone "?" is none).
bool readOnlyRequest(const Request& req);

Handler handleSelf(std::shared_ptr<HostFacts> host, bool relayEnabled, const HostedRelayReservation& reservation);
Handler handlePeers(const Registry& registry);
Handler handleConnections(std::shared_ptr<HostFacts> host, const Registry& registry);

// The documents themselves (without the line feed), for the handlers and
// for tests.
std::string selfDocument(const HostFacts& host, bool relayEnabled, const HostedRelayReservation& reservation);
std::string peersDocument(const Registry& registry);
std::string connectionsDocument(const HostFacts& host, const Registry& registry);

}  // namespace qiv::bridge
