#pragma once
// A lab of NATs for hole punching. The caller's network holds the public
// side: a bridge with ordinary public addresses (11.0.0.0/24). On it:
//
// - relays: `qivpeer -relay` nodes at 11.0.0.21, .22, ... (each also an
//   AutoNAT server), each in a network of its own with its own local
//   services;
// - sites, one per NatKind asked for, at 11.0.0.101, .102, ...: without a
//   NAT the node's network sits on the bridge with that address; behind a
//   NAT a router network holds it and masquerades a private network
//   192.168.(10+i).0/24 with nftables, whose node network (192.168.x.2)
//   routes through it. Routers forward new connections outwards only.
//
// An endpoint-independent router keeps a connection's source port where
// it can, so one local port shows as the same public port to every
// destination; a symmetric one draws a random port per connection. Both
// are checked by probe(): two public probe servers (11.0.0.250 and .251,
// in the caller's network) tell which source they saw.
//
// Everything is namespaces of this process's threads (netns.h,
// linked_network.h): nothing touches the machine's own network, and all
// of it goes with the topology or with the process, however a test ends.
// Create and destroy it on one thread that is in a private network
// (enterPrivateNetwork); the bridge lives in that thread's network.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_http.h"
#include "http_client.h"
#include "linked_network.h"
#include "p2p/base/result.h"
#include "process.h"
#include "qiv_node.h"

namespace qiv::e2e {

enum class NatKind { None, EndpointIndependent, Symmetric };
std::string_view natKindName(NatKind kind);

// Which transport nodes of different sites may use between themselves
// (the relays stay reachable over both): a punch over TCP alone, or over
// QUIC alone, or whichever wins.
enum class DirectTransport { Any, Tcp, Quic };
std::string_view directTransportName(DirectTransport t);

// One daemon with its own local services, in a network of the lab; it
// stops (and its services go) in that network when this is destroyed.
class LabPeer {
 public:
  ~LabPeer();
  LabPeer(const LabPeer&) = delete;
  LabPeer& operator=(const LabPeer&) = delete;

  QivNode& node() { return *node_; }
  const std::string& id() const { return node_->id(); }
  LinkedNetwork& network() { return *net_; }
  LocalServices& services() { return services_; }
  // A request to the daemon's bridge, from inside its network.
  HttpReply get(const std::string& target);
  // Interrupts the daemon and waits for its exit (nothing: it hung).
  std::optional<ExitStatus> stop();
  std::string log() const { return node_ ? node_->log() : std::string(); }

 private:
  friend class NatTopology;
  LabPeer() = default;
  LinkedNetwork* net_ = nullptr;
  LocalServices services_;
  std::unique_ptr<QivNode> node_;
  std::optional<ExitStatus> stopped_;
};

struct NatTopologyOptions {
  std::string program;  // the qivpeer binary
  int relays = 4;
  std::vector<NatKind> sites;
};

class NatTopology {
 public:
  static constexpr uint16_t kP2pPort = 20001;  // every daemon's, each in its own network
  static constexpr uint16_t kBridgePort = 21001;
  static constexpr const char* kProbeIps[2] = {"11.0.0.250", "11.0.0.251"};

  static p2p::Result<std::unique_ptr<NatTopology>> create(const NatTopologyOptions& options);
  // Peers first (the caller's, then the relays), then the networks.
  ~NatTopology();
  NatTopology(const NatTopology&) = delete;
  NatTopology& operator=(const NatTopology&) = delete;

  size_t relayCount() const { return relays_.size(); }
  LabPeer& relay(size_t i) { return *relays_.at(i).peer; }
  // "/ip4/<relay>/tcp/<port>/p2p/<id>" of every relay, comma-separated:
  // the -relays (or -seeds) value that makes them a node's relays. With
  // Quic, their QUIC addresses: a node learns its public QUIC address
  // only from peers it reaches over QUIC.
  std::string relaysFlag(DirectTransport over = DirectTransport::Tcp) const;
  std::vector<std::string> relayIps() const;

  size_t siteCount() const { return sites_.size(); }
  NatKind siteKind(size_t i) const { return sites_.at(i).kind; }
  // Where the public side sees the site's node: the router's public
  // address, or the node's own without a NAT.
  const std::string& sitePublicIp(size_t i) const { return sites_.at(i).publicIp; }
  const std::string& siteNodeIp(size_t i) const { return sites_.at(i).nodeIp; }
  // The site's node network: start its node here (a js node as well).
  LinkedNetwork& siteNetwork(size_t i) { return *sites_.at(i).node; }

  // Starts qivpeer with its own local services in the site's node network.
  p2p::Result<std::unique_ptr<LabPeer>> startPeer(size_t site, std::vector<std::string> flags);

  // Lets the site's node reach other sites' public addresses over this
  // transport only (a filter on what it sends, in its own network; the
  // other one is refused at once, a TCP reset or an ICMP error). It
  // replaces the previous choice.
  p2p::Status restrictDirect(size_t site, DirectTransport t);

  // The public source ("ip:port") each probe server saw for datagrams (or
  // connections) sent from the site's node network, all from one local
  // port: the NAT's mapping of that port towards two destinations.
  struct Mapping {
    uint16_t localPort = 0;
    std::string seen[2];
  };
  p2p::Result<Mapping> probe(size_t site, bool tcp);

 private:
  struct Relay {
    std::unique_ptr<LinkedNetwork> net;
    std::unique_ptr<LabPeer> peer;
    std::string ip;
  };
  struct Site {
    NatKind kind = NatKind::None;
    std::string publicIp, nodeIp;
    std::unique_ptr<LinkedNetwork> router;  // none without a NAT
    std::unique_ptr<LinkedNetwork> node;
  };

  NatTopology() = default;
  p2p::Result<std::unique_ptr<LabPeer>> startIn(LinkedNetwork& net, std::vector<std::string> flags);
  p2p::Status addSite(size_t index, NatKind kind);

  NatTopologyOptions options_;
  std::string dir_;
  std::string bridge_;
  std::vector<Relay> relays_;
  std::vector<Site> sites_;
};

}  // namespace qiv::e2e
