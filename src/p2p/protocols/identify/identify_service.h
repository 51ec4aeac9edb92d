#pragma once
// Identify as a service of the host, over its public API: answers
// "/ipfs/id/1.0.0" and "/ipfs/id/push/1.0.0", asks every new connection's
// peer who it is (over that connection, limited or not), reports where the
// peer sees us to the host's address manager, and pushes our changes
// (addresses, protocols) to the peers that take pushes.
#include <memory>
#include <string>

#include "p2p/host/basic/host.h"

namespace p2p::identify {

struct ServiceOptions {
  std::string agentVersion;
  std::string protocolVersion;  // sent empty unless set
};

// Registers the handlers and subscriptions; the host stops the service
// when it closes.
std::shared_ptr<host::Service> startService(const std::shared_ptr<host::Host>& host, ServiceOptions options);

}  // namespace p2p::identify
