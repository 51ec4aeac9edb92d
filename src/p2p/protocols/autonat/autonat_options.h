#pragma once
// Settings of the two AutoNAT services, apart from the services so that
// the host's options can carry them.
#include <functional>

#include "p2p/base/result.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/protocols/autonat/dial_back_policy.h"
#include "p2p/protocols/autonat/reachability.h"

namespace p2p::autonat {

struct ClientOptions {
  Schedule schedule;
  Duration requestTimeout = kRequestTimeout;
};

struct ServerOptions {
  ServiceLimits limits;
  // Told of every request once it is settled: the answer sent, or the
  // error that made the request unreadable (the stream was reset). For
  // diagnostics and tests.
  std::function<void(const PeerId& requester, const Result<DialResponse>& outcome)> settled;
};

}  // namespace p2p::autonat
