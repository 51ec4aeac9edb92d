/*
 * Builds the bridge's route table and the loopback server that runs it. makeBridgeRouter copies
 * the dependencies into one handler per endpoint and returns the router as const; makeBridgeServer
 * wraps that router in a single handler for the server. Nothing listens until serve() or listen()
 * is called on the result.
 */
#include "qivpeer/bridge/bridge_routes.h"

#include "qivpeer/bridge/connection_limit.h"

namespace qiv::bridge {

// host, registry and reservation must be set, as they are dereferenced here without a check.
std::shared_ptr<const Router> makeBridgeRouter(const BridgeDeps& deps) {
  auto router = std::make_shared<Router>();
  const p2p::PeerId self = deps.host->id();

  ReadEndpointDeps read;
  read.self = self;
  read.fixed = deps.fixed;
  read.registry = deps.registry;
  read.sem = deps.sem;
  read.remember = deps.remember;
  read.query = deps.query;
  Handler reads = readHandler(std::move(read));

  PoolEndpointDeps pool;
  pool.self = self;
  Registry* registry = deps.registry;
  // Captures the pointer rather than `deps`, which may be gone when a request arrives; the
  // registry must outlive the router.
  pool.verified = [registry](const p2p::PeerId& id) { return registry->verifiedRecently(id); };
  pool.poolSlots = deps.poolSlots;
  pool.query = deps.query;
  pool.queryPool = deps.queryPool;

  // Fixed, distinct patterns: registration cannot fail.
  (void)router->handle("/qiv-self", handleSelf(deps.host, deps.relayEnabled, *deps.reservation));
  (void)router->handle("/pool/", poolHandler(std::move(pool)));
  (void)router->handle("/qiv-peers", handlePeers(*deps.registry));
  (void)router->handle("/qiv-connections", handleConnections(deps.host, *deps.registry));
  (void)router->handle("/peer/", reads);
  (void)router->handle("/qiv-mainnet/", reads);
  return router;
}

std::shared_ptr<Server> makeBridgeServer(boost::asio::any_io_executor ex, uint16_t port,
                                         std::shared_ptr<const Router> router) {
  ServerSettings settings;
  settings.port = port;
  settings.maxConnections = systemBridgeConnectionLimit();
  // The captured copy keeps the router alive as long as this handler exists.
  Handler serveAll = [router](const Request& req, Response& res) { return router->serve(req, res); };
  return std::make_shared<Server>(ex, settings, std::move(serveAll));
}

}  // namespace qiv::bridge
