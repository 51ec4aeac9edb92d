#pragma once
// A NAT lab for port mapping: the caller's network is the public side (a
// bridge with 11.0.0.100/24, like any host on the internet); a router
// network joins it at 11.0.0.1 and masquerades a private network
// 192.168.7.0/24 behind it with nftables; a node network on that private
// network routes through the router. The router may run Debian's
// miniupnpd (nftables build) as its gateway, with UPnP IGD, NAT-PMP or
// both, configured and given its nft chains by the lab.
//
// Every network is a namespace of this process's threads (see netns.h and
// linked_network.h): nothing touches the machine's own network, and all
// of it goes away with the lab or with the process, however a test ends.
// Call create() from a thread in a private network (enterPrivateNetwork),
// and destroy the lab on that thread too (its bridge lives there).
#include <memory>
#include <string>
#include <thread>

#include "linked_network.h"
#include "p2p/base/result.h"
#include "process.h"

namespace qiv::e2e {

struct NatLabOptions {
  bool upnp = false;
  bool natpmp = false;
  // The gateway's permission rules deny every mapping.
  bool refuseAll = false;
  // Instead of a gateway, something on the NAT-PMP port that answers
  // every request with a malformed reply.
  bool garbageNatPmp = false;
};

class NatLab {
 public:
  static constexpr const char* kRouterPublicIp = "11.0.0.1";
  static constexpr const char* kPublicPeerIp = "11.0.0.100";
  static constexpr const char* kNodeIp = "192.168.7.2";

  static p2p::Result<std::unique_ptr<NatLab>> create(const NatLabOptions& options);
  // The gateway first, then the node and router networks.
  ~NatLab();

  // The public side's bridge, in the caller's network: more public hosts
  // join it with LinkedNetwork::onBridge.
  const std::string& publicBridge() const { return bridge_; }
  LinkedNetwork& router() { return *router_; }
  LinkedNetwork& node() { return *node_; }
  // The router's nft ruleset as `nft list ruleset` prints it: the
  // gateway's mappings appear there as rules naming their ports.
  p2p::Result<std::string> routerRules();
  // What the gateway logged, for failure messages.
  std::string gatewayLog() const;

 private:
  NatLab() = default;
  std::string dir_;
  std::string bridge_;  // the public side's, in the caller's network
  std::unique_ptr<LinkedNetwork> router_;
  std::unique_ptr<LinkedNetwork> node_;
  std::unique_ptr<Process> gateway_;  // started in the router's thread
  int garbageFd_ = -1;
  std::thread garbage_;  // started in the router's thread
};

}  // namespace qiv::e2e
