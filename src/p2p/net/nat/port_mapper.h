#pragma once
// Keeps the host's listen ports mapped at a NAT gateway (UPnP IGD or
// NAT-PMP) and advertises the mapped addresses through the host's address
// manager, where AutoNAT can confirm them. A service over the host's
// public API.
//
//  - Finds the gateway at start; without one it stays silent and looks
//    again every PortMapperOptions::rediscoverAfter.
//  - Maps the IPv4 TCP and QUIC listen ports, renews the leases on the
//    schedule of mapping_schedule.h, and learns the external address
//    with every round of requests.
//  - A gateway that refuses a mapping or answers nonsense costs one log
//    line in the mapper's life, and the node goes on without mappings.
//  - Removes its mappings when the host closes.
//
// Threading: every gateway call blocks (a UPnP search waits a second for
// answers; a silent NAT-PMP gateway costs 1.5 seconds per request), so
// they run one at a time on a worker thread of the mapper's own, never on
// the host's executor; their results are posted back to the executor,
// where all of the mapper's state lives. At stop the worker finishes the
// call under way, skips the rest, removes every mapping it made, and the
// host's close waits for that: a second for a search under way, a few
// seconds with a gateway that stopped answering, nothing without one.
// No thread of the mapper outlives the host's close.
#include <functional>
#include <memory>
#include <string>

#include "p2p/host/basic/host.h"
#include "p2p/net/nat/gateway.h"

namespace p2p::nat {

struct PortMapperOptions {
  DiscoverFn discover = discoverGateway;
  // Looking again for a gateway after none answered, or after the one we
  // had stopped granting anything.
  Clock::duration rediscoverAfter = std::chrono::minutes(10);
  std::function<void(const std::string&)> log;
};

std::shared_ptr<host::Service> startPortMapper(const std::shared_ptr<host::Host>& host, PortMapperOptions options);

}  // namespace p2p::nat
