#include "qivpeer/startup.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "p2p/base/context_await.h"
#include "p2p/discovery/mdns/mdns_service.h"
#include "p2p/host/autorelay/autorelay_service.h"
#include "p2p/host/basic/host.h"
#include "p2p/net/connmgr/conn_manager.h"
#include "p2p/protocols/circuitv2/client/relay_client.h"
#include "p2p/protocols/circuitv2/reserver.h"

#include "qivpeer/backend.h"
#include "qivpeer/bridge/bridge_routes.h"
#include "qivpeer/cache_file.h"
#include "qivpeer/chain.h"
#include "qivpeer/chain_read.h"
#include "qivpeer/dht_rendezvous.h"
#include "qivpeer/discovery.h"
#include "qivpeer/flags.h"
#include "qivpeer/hosted_relay.h"
#include "qivpeer/identity.h"
#include "qivpeer/lan_notifee.h"
#include "qivpeer/log.h"
#include "qivpeer/peer_lists.h"
#include "qivpeer/pool.h"
#include "qivpeer/registry.h"
#include "qivpeer/relay_candidates.h"
#include "qivpeer/slot_guard.h"
#include "qivpeer/temporary_files.h"

namespace qiv {
namespace {

namespace asio = boost::asio;

void printToStderr(const std::string& s) { std::fputs(s.c_str(), stderr); }

bool validPort(int64_t p) { return p >= 1024 && p <= 65535; }

constexpr const char* agentVersion = "qivpeer/0.1.0";
// Work of each kind that may run at once, remote streams and loopback
// bridge requests together.
constexpr size_t chainReadSlots = 8;
constexpr size_t poolWorkSlots = 8;
// How long the bridge may finish requests in progress at shutdown.
constexpr auto bridgeShutdownLimit = std::chrono::seconds(2);
// After the host is closed, the loop runs this much longer so closing
// connections can still send their last frames.
constexpr auto goodbyeTime = std::chrono::milliseconds(300);

// The connection manager: trim above 32 connections down to 16.
p2p::Result<p2p::connmgr::Options> connectionManager() {
  p2p::connmgr::Options o;
  o.lowWater = 16;
  o.highWater = 32;
  o.gracePeriod = std::chrono::seconds(60);
  o.silencePeriod = std::chrono::seconds(10);
  if (auto st = p2p::connmgr::validate(o); !st) return st.error();
  return o;
}

// The node's run context. It ends at the first interrupt or when stop() is
// called; stop() also gives the interrupt its default action back, so a
// later Ctrl+C ends the process at once. Until then further interrupts are
// caught and change nothing.
//
// SIGTERM counts as an interrupt too: it is what service managers,
// container runtimes and a plain `kill` send to stop a program, and the
// orderly shutdown is bounded (2 s for the bridge, then the closes), so
// taking it costs nothing while ending at once would cut bridge requests
// in progress and leave peers to time our connections out.
class RootContext {
 public:
  explicit RootContext(asio::io_context& io)
      : ctx_(p2p::Context::background().withCancel()),
        interrupt_(std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM)) {
    interrupt_->async_wait([ctx = ctx_](const boost::system::error_code& ec, int) {
      if (!ec) ctx.cancel();
    });
  }

  const p2p::Context& ctx() const { return ctx_; }

  // Safe to call more than once, and from tasks that outlive this object.
  std::function<void()> stopFunction() const {
    return [ctx = ctx_, interrupt = interrupt_] {
      ctx.cancel();
      boost::system::error_code ignored;
      interrupt->cancel(ignored);
      interrupt->clear(ignored);
    };
  }

 private:
  p2p::Context ctx_;
  std::shared_ptr<asio::signal_set> interrupt_;
};

// What shutdown takes down.
struct Node {
  std::shared_ptr<p2p::host::Host> host;
  std::function<void()> stop;
  std::shared_ptr<bridge::Server> srv;
  // Only when local discovery started.
  std::shared_ptr<p2p::mdns::Service> lanService;
  std::shared_ptr<p2p::kad::Dht> kad;
};

// Shutdown steps 1 to 5, once the root context has ended.
p2p::Task<void> shutDown(p2p::Context root, Node node, asio::io_context& io) {
  co_await p2p::waitDone(root);
  // 1. The bridge server, with its limit for requests in progress.
  co_await node.srv->shutdown(bridgeShutdownLimit);
  // 2. The DHT.
  if (node.kad) node.kad->stop();
  // 3. Local discovery, if it started.
  if (node.lanService) node.lanService->close();
  // 4. Release the interrupt subscription.
  node.stop();
  // 5. The host.
  node.host->close();
  io.stop();
}

// Starts a background task that is never waited for. `keep` holds what the
// task refers to for as long as the task exists.
template <class Keep>
void startTask(asio::io_context& io, Keep keep, std::function<p2p::Task<void>()> body) {
  asio::co_spawn(
      io, [keep = std::move(keep), body = std::move(body)]() -> p2p::Task<void> { co_await body(); },
      asio::detached);
}

// The host's Circuit Relay v2 client, through which automatic relay and
// the hosted relay reservation ask relays for slots. Without one (null)
// neither runs, and the hosted relay's state stays "NOT_CONFIGURED".
std::shared_ptr<p2p::circuitv2::Reserver> relayClientOf(const std::shared_ptr<p2p::host::Host>& host) {
  return host->findService<p2p::circuitv2::RelayClient>();
}

}  // namespace

std::string cachePathFor(const std::string& keyPath) {
  auto slash = keyPath.rfind('/');
  if (slash == std::string::npos) return cacheFileName;
  std::string dir = keyPath.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return std::string("/") + cacheFileName;
  return dir + "/" + cacheFileName;
}

int run(const std::vector<std::string>& args, const HostedRelayTarget& hostedRelay,
        const std::function<void(std::string_view statusJson)>& atExit) {
  // ---- Parsing -----------------------------------------------------------

  // 1. Flags.
  auto outcome = parseFlags(args);
  if (std::holds_alternative<FlagsHelp>(outcome)) {
    printToStderr(usageText("qivpeer"));
    return 0;
  }
  if (auto* err = std::get_if<FlagsError>(&outcome)) {
    printToStderr(err->message + "\n" + usageText("qivpeer"));
    return 2;
  }
  const Options opts = std::get<FlagsParsed>(outcome).options;

  // 2. Ports.
  if (!validPort(opts.listen) || !validPort(opts.bridge)) fatal("invalid port");

  // ---- Assembling --------------------------------------------------------

  // 3-6. Seed list (with the cached peers appended) before the relay list.
  auto seedList = infos(opts.seedsFlag);
  if (!seedList) fatal(seedList.error().message);
  std::vector<p2p::PeerInfo> seeds = std::move(*seedList);
  const std::string cachePath = cachePathFor(opts.key);
  for (auto& p : cachedPeers(cachePath)) seeds.push_back(std::move(p));
  auto relayList = infos(opts.relaysFlag);
  if (!relayList) fatal(relayList.error().message);
  std::vector<p2p::PeerInfo> relays = std::move(*relayList);

  // 7. Configured relays do not count as bootstrap addresses.
  if (seeds.empty()) logLine("No bootstrap addresses configured; waiting for incoming peers");

  // 8. Identity. First the temporaries an earlier run left when it was
  //    killed while writing the key or the cache file: one may hold a
  //    complete private key.
  removeStaleTemporaries(directoryOf(opts.key));
  if (directoryOf(cachePath) != directoryOf(opts.key)) removeStaleTemporaries(directoryOf(cachePath));
  auto key = identity(opts.key);
  if (!key) fatal(key.error().message);
  if (auto warning = keyFileExposure(opts.key)) logLine(*warning);

  // 9. Connection manager.
  auto mgr = connectionManager();
  if (!mgr) fatal(mgr.error().message);

  // Everything from here on runs on this one event loop, in this thread.
  asio::io_context io(1);

  // 10. Relay candidates, the configured relays admitted for 24 hours.
  auto candidates = std::make_shared<RelayCandidates>();
  for (const auto& relay : relays) candidates->add(relay, configuredRelayTtl);

  // 11. The host, listening on the -port value, with the relay client
  //     always, automatic relay fed by the candidate source and, with
  //     -relay, the relay service under the standard limits.
  p2p::host::HostOptions hostOptions;
  if (opts.relay) hostOptions.relayService = p2p::circuitv2::RelayLimits{};
  hostOptions.identity = *key;
  hostOptions.connManager = *mgr;
  hostOptions.agentVersion = agentVersion;
  // Hole punching over relayed connections, with its default settings.
  hostOptions.holePunching = true;
  // TCP and QUIC share the port number; the host starts when either opens.
  for (const std::string& text : {"/ip4/0.0.0.0/tcp/" + std::to_string(opts.listen),
                                  "/ip4/0.0.0.0/udp/" + std::to_string(opts.listen) + "/quic-v1"}) {
    auto addr = p2p::Multiaddr::parse(text);
    if (!addr) fatal(addr.error().message);
    hostOptions.listenAddrs.push_back(*addr);
  }
  // Port mapping at a UPnP or NAT-PMP gateway, when the network has one.
  hostOptions.portMapping = true;
  // The host's own diagnostics, such as a listen address that did not open.
  hostOptions.log = [](const std::string& line) { logLine(line); };
  // The reachability client runs always; answering others' dial-back
  // requests (the NAT service) only on a host the operator offers as a
  // public relay.
  if (opts.relay) hostOptions.natService = p2p::autonat::ServerOptions{};
  auto created = p2p::host::Host::create(io.get_executor(), std::move(hostOptions));
  if (!created) fatal(created.error().message);
  Node node;
  node.host = *created;
  auto relayClient = relayClientOf(node.host);
  if (relayClient)
    node.host->addService(
        p2p::autorelay::startService(node.host, relayClient, candidateSourceOf(candidates, io.get_executor())));

  // 12. The root context, ended by the first interrupt or by stop.
  RootContext root(io);
  node.stop = root.stopFunction();

  // 13. Hosted relay reservation, "NOT_CONFIGURED", for the given relay;
  //     held by its task unless the node is a relay itself.
  auto reservation = std::make_shared<HostedRelayReservation>(hostedRelay);
  if (!opts.relay && relayClient) {
    std::shared_ptr<ReservationHost> reservationHost = reservationHostOf(*node.host);
    startTask(io, std::make_tuple(node.host, reservation, reservationHost, relayClient),
              [run = root.ctx(), reservation = reservation.get(), reservationHost = reservationHost.get(),
               relayClient = relayClient.get(), relays] {
                return reservation->run(run, *reservationHost, *relayClient, relays);
              });
  }

  // 14. Local discovery: the receiver with its queue of 16, and the mDNS
  //     service announcing to it. Without it the node goes on.
  auto lan = std::make_shared<LanNotifee>(io.get_executor());
  {
    p2p::mdns::ServiceOptions lanOptions;
    lanOptions.serviceName = std::string(mdnsService);
    lanOptions.receiver = [lan](p2p::PeerInfo peer) { lan->HandlePeerFound(std::move(peer)); };
    auto lanService = p2p::mdns::Service::create(io.get_executor(), *node.host, std::move(lanOptions));
    if (auto started = lanService->start(); !started) {
      logLine("Local discovery unavailable: " + started.error().message);
      lanService->close();
    } else {
      node.lanService = std::move(lanService);
      startTask(io, std::make_tuple(node.host, lan),
                [run = root.ctx(), host = node.host.get(), lan] { return lan->run(run, *host); });
    }
  }

  // 15. The slot guards shared by stream handlers and bridge endpoints.
  auto sem = std::make_shared<SlotGuard>(chainReadSlots);
  auto poolSlots = std::make_shared<SlotGuard>(poolWorkSlots);

  // 16. Stream handlers: mining-pool, then chain-read, both answered from
  //     the local services through the one client.
  auto backend = std::make_shared<Backend>(io.get_executor());
  node.host->setStreamHandler(std::string(poolProtocol), poolStreamHandler(poolSlots, backend));
  node.host->setStreamHandler(std::string(chainReadProtocol), chainReadStreamHandler(sem, backend));

  // 17. The DHT, with the seeds (cached peers included) to bootstrap
  //     from; a server from the start with -relay, otherwise a client
  //     until the host finds itself publicly reachable.
  {
    p2p::kad::DhtOptions kadOptions;
    kadOptions.mode = opts.relay ? p2p::kad::Mode::Server : p2p::kad::Mode::Automatic;
    kadOptions.bootstrapPeers = seeds;
    // dialConfigured dials the seeds from the start, four at a time.
    kadOptions.dialSeedsAtStart = false;
    node.kad = p2p::kad::Dht::start(node.host, std::move(kadOptions));
    if (!node.kad) fatal("kad: cannot start the DHT");
  }
  // 18. Bootstrap: returns at once, the table fills in the background.
  if (auto st = node.kad->bootstrap(); !st) logLine(st.error().message);

  // 19. Our addresses.
  const std::string self = node.host->id().toBase58();
  for (const auto& addr : node.host->addrs()) logLine("P2P address " + addr.toString() + "/p2p/" + self);

  // 20. The verified-peer registry, remember, and the rendezvous over the DHT.
  auto verified = std::make_shared<Registry>();
  RememberFn remember = makeRemember(*candidates, *node.host, *verified);
  auto rd = std::make_shared<DhtRendezvous>(node.kad);

  // 21. Background: configured-peer dialler, then discovery and
  //     verification with the rendezvous.
  startTask(io, std::make_tuple(node.host), [run = root.ctx(), host = node.host.get(), seeds, relays, cachePath] {
    return dialConfigured(run, *host, seeds, relays, cachePath);
  });
  startTask(io, std::make_tuple(node.host, candidates, verified, rd),
            [run = root.ctx(), host = node.host.get(), remember, registry = verified.get(), cachePath, rd = rd.get()] {
              return discoverAndVerify(run, *host, remember, *registry, cachePath, rd);
            });

  // 22. The fixed remote peer of the loopback read route.
  p2p::PeerId fixed;
  if (!opts.remote.empty()) {
    auto decoded = p2p::PeerId::parse(opts.remote);
    if (!decoded) fatal(decoded.error().message);
    fixed = *decoded;
  }

  // 23. The bridge routes: /qiv-self, /pool/, /qiv-peers, /qiv-connections,
  //     /peer/, /qiv-mainnet/.
  auto calls = bridge::liveRemoteCalls(node.host, root.ctx());
  bridge::BridgeDeps deps;
  deps.host = bridge::factsOf(node.host);
  deps.relayEnabled = opts.relay;
  deps.reservation = reservation.get();
  deps.registry = verified.get();
  deps.sem = sem;
  deps.poolSlots = poolSlots;
  deps.remember = remember;
  deps.fixed = fixed;
  deps.query = calls.query;
  deps.queryPool = calls.queryPool;
  auto mux = bridge::makeBridgeRouter(deps);

  // 25. The bridge server on 127.0.0.1 and the -bridge port, serving in the
  //     background; a failure to serve stops the node.
  node.srv = bridge::makeBridgeServer(io.get_executor(), uint16_t(opts.bridge), mux);
  startTask(io, std::make_tuple(mux, reservation, verified, candidates, sem, poolSlots, backend),
            [srv = node.srv, stop = node.stop] { return bridge::runBridgeServer(srv, stop); });

  // ---- Running -----------------------------------------------------------

  // 26. Wait until the root context ends, then shut down in order.
  asio::co_spawn(io, shutDown(root.ctx(), node, io), asio::detached);
  io.run();

  // ---- Exit --------------------------------------------------------------

  // Background tasks are not waited for; they watch the ended root context
  // or the closed host and are abandoned with the loop.
  io.restart();
  io.run_for(goodbyeTime);
  if (atExit) {
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    atExit(reservation->status(node.host->id(), {}, now).json());
  }
  return 0;
}

}  // namespace qiv
