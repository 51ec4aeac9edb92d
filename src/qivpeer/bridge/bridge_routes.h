#pragma once
// Assembly of the bridge for start-up: the router with its six routes in
// the order of the route table, and the server that runs it.
//
//   auto router = makeBridgeRouter(deps);   // deps.query etc. from liveRemoteCalls()
//   auto srv = makeBridgeServer(ex, bridgePort, std::move(router));
//   co_spawn(ex, runBridgeServer(srv, stop), detached);
//   ... root context ends ...
//   co_await srv->shutdown();               // 2 s for requests in progress
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "qivpeer/bridge/http_server.h"
#include "qivpeer/bridge/pool_endpoint.h"
#include "qivpeer/bridge/read_endpoint.h"
#include "qivpeer/bridge/router.h"
#include "qivpeer/bridge/status_handlers.h"
#include "qivpeer/hosted_relay.h"
#include "qivpeer/registry.h"
#include "qivpeer/slot_guard.h"

namespace p2p::host {
class Host;
}

namespace qiv::bridge {

struct BridgeDeps {
  std::shared_ptr<HostFacts> host;  // factsOf(host) in the node
  bool relayEnabled = false;        // the -relay flag
  const HostedRelayReservation* reservation = nullptr;
  Registry* registry = nullptr;
  std::shared_ptr<SlotGuard> sem;        // chain-read work, 8 slots
  std::shared_ptr<SlotGuard> poolSlots;  // pool work, 8 slots
  RememberFn remember;
  p2p::PeerId fixed;  // -remote, or empty
  QueryFn query;
  PoolQueryFn queryPool;
};

// The chain-read and pool exchanges over a host (the node's query and
// queryPool), for BridgeDeps; shutdown (the end of `root`) cuts them short.
struct RemoteCalls {
  QueryFn query;
  PoolQueryFn queryPool;
};
RemoteCalls liveRemoteCalls(std::shared_ptr<p2p::host::Host> host, p2p::Context root = p2p::Context::background());

// "/qiv-self", "/pool/", "/qiv-peers", "/qiv-connections", "/peer/",
// "/qiv-mainnet/", in this order; the last two share one read handler.
std::shared_ptr<const Router> makeBridgeRouter(const BridgeDeps& deps);

// The server on 127.0.0.1:`port` with the bridge's settings (its connection
// cap scaled to the descriptor limit), answering
// through `router`.
std::shared_ptr<Server> makeBridgeServer(boost::asio::any_io_executor ex, uint16_t port,
                                         std::shared_ptr<const Router> router);

}  // namespace qiv::bridge
