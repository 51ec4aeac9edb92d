#pragma once
// The AutoNAT service: answers other peers' requests to be dialled back
// on "/libp2p/autonat/1.0.0", under DialBackPolicy's rules (the
// requester's observed IP only, rate limits, a time limit per
// dial-back). Every dial-back goes over a connection of its own, made by
// the transport from a source port of its own and closed at once, never
// one the host already holds: a requester that is connected to us could
// otherwise pass for reachable through the very connection it opened, or
// through the mapping that connection holds open in its NAT.
#include <memory>

#include "p2p/host/basic/host.h"
#include "p2p/protocols/autonat/autonat_options.h"

namespace p2p::autonat {

std::shared_ptr<host::Service> startServer(const std::shared_ptr<host::Host>& host, ServerOptions options = {});

}  // namespace p2p::autonat
