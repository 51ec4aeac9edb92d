#pragma once
// The remote read endpoint: local software reads chain data from a remote
// peer through the bridge, in the local node's own path grammar.
//   /peer/<id>/qiv-mainnet<path>  from a peer verified in the last 90 s
//   /qiv-mainnet<path>            from the fixed peer named by -remote
// The peer is asked for its health document first (which proves its
// chain), then for the path; its JSON answer is passed on unchanged. A
// request whose host is not a loopback name is refused before anything
// else (403 "local bridge only", see local_host.h).
#include <functional>
#include <memory>
#include <string>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/base/stream.h"
#include "p2p/multiformats/peer_id.h"
#include "qivpeer/bridge/http_message.h"
#include "qivpeer/registry.h"
#include "qivpeer/slot_guard.h"

namespace qiv::bridge {

// One chain-read exchange with a peer (the real one opens a stream).
using QueryFn = std::function<p2p::Task<p2p::Result<p2p::Bytes>>(p2p::PeerId peer, std::string path)>;

struct ReadEndpointDeps {
  p2p::PeerId self;
  p2p::PeerId fixed;  // empty when -remote is empty
  const Registry* registry = nullptr;
  std::shared_ptr<SlotGuard> sem;  // shared with inbound chain-read streams
  RememberFn remember;
  QueryFn query;
};

Handler readHandler(ReadEndpointDeps deps);

}  // namespace qiv::bridge
