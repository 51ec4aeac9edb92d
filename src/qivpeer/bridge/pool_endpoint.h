#pragma once
// The pool bridge endpoint: local mining software submits one pool request
// to the pool service of a verified remote node. POST /pool/<peer ID>, from
// loopback, without a browser origin, with the bridge header and a JSON
// body the pool grammar accepts; the remote pool's answer is passed on.
#include <functional>
#include <memory>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/base/stream.h"
#include "p2p/multiformats/peer_id.h"
#include "qivpeer/bridge/http_message.h"
#include "qivpeer/bridge/read_endpoint.h"
#include "qivpeer/slot_guard.h"

namespace qiv::bridge {

// One mining-pool exchange with a peer (the real one opens a stream).
using PoolQueryFn = std::function<p2p::Task<p2p::Result<p2p::Bytes>>(p2p::PeerId peer, p2p::Bytes request)>;
using VerifiedFn = std::function<bool(const p2p::PeerId&)>;

inline constexpr size_t maxPoolBody = 2048;

struct PoolEndpointDeps {
  p2p::PeerId self;
  VerifiedFn verified;                   // verifiedRecently of the registry
  std::shared_ptr<SlotGuard> poolSlots;  // shared with inbound pool streams
  QueryFn query;                         // the health check
  PoolQueryFn queryPool;
};

Handler poolHandler(PoolEndpointDeps deps);

}  // namespace qiv::bridge
