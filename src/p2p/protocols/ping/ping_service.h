#pragma once
// Ping as a service of the host: answers "/ipfs/ping/1.0.0", and measures
// one round trip to a peer over the public API.
#include <memory>

#include "p2p/host/basic/host.h"

namespace p2p::ping {

std::shared_ptr<host::Service> startService(const std::shared_ptr<host::Host>& host);

// Opens a ping stream to `peer` (connecting if needed) and times one echo.
Task<Result<Clock::duration>> pingPeer(host::Host& host, Context ctx, PeerId peer);

}  // namespace p2p::ping
