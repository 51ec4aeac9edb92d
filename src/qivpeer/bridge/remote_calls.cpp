// The real remote calls, kept apart so that code built with injected
// calls (tests) does not pull in the protocol clients.
#include "p2p/host/basic/host.h"
#include "qivpeer/bridge/bridge_routes.h"
#include "qivpeer/chain_read.h"
#include "qivpeer/pool.h"

namespace qiv::bridge {

RemoteCalls liveRemoteCalls(std::shared_ptr<p2p::host::Host> host, p2p::Context root) {
  RemoteCalls calls;
  calls.query = [host, root](p2p::PeerId peer, std::string path) {
    return qiv::query(*host, std::move(peer), std::move(path), root);
  };
  calls.queryPool = [host, root](p2p::PeerId peer, p2p::Bytes request) {
    return qiv::queryPool(*host, std::move(peer), std::move(request), root);
  };
  return calls;
}

}  // namespace qiv::bridge
