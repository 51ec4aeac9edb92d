#pragma once
// The AutoNAT client as a service of the host: asks connected peers that
// announce "/libp2p/autonat/1.0.0" to dial our advertised addresses back,
// judges from their answers whether we are publicly reachable
// (ReachabilityTracker: when it asks, whom, and how the answers add up;
// its header explains the intervals), and publishes every change of the
// verdict as event::ReachabilityChanged on the host's event bus.
#include <memory>

#include "p2p/host/basic/host.h"
#include "p2p/protocols/autonat/autonat_options.h"

namespace p2p::autonat {

class Client : public host::Service {
 public:
  virtual Reachability verdict() const = 0;
  // How many more recent answers agree with the verdict than disagree.
  virtual size_t confidence() const = 0;
};

std::shared_ptr<Client> startClient(const std::shared_ptr<host::Host>& host, ClientOptions options = {});

// The verdict as the host's events carry it.
event::Reachability toEvent(Reachability r);

}  // namespace p2p::autonat
