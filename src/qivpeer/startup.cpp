#include "qivpeer/startup.h"

#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "p2p/host/basic/host.h"
#include "p2p/net/connmgr/conn_manager.h"

#include "qivpeer/cache_file.h"
#include "qivpeer/flags.h"
#include "qivpeer/identity.h"
#include "qivpeer/log.h"
#include "qivpeer/peer_lists.h"

namespace qiv {
namespace {

void printToStderr(const std::string& s) { std::fputs(s.c_str(), stderr); }

bool validPort(int64_t p) { return p >= 1024 && p <= 65535; }

constexpr const char* agentVersion = "qivpeer/0.1.0";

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

}  // namespace

std::string cachePathFor(const std::string& keyPath) {
  auto slash = keyPath.rfind('/');
  if (slash == std::string::npos) return cacheFileName;
  std::string dir = keyPath.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return std::string("/") + cacheFileName;
  return dir + "/" + cacheFileName;
}

int run(const std::vector<std::string>& args) {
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

  // 3-6. Seed list (with the cached peers appended) before the relay list.
  auto seedList = infos(opts.seedsFlag);
  if (!seedList) fatal(seedList.error().message);
  std::vector<p2p::PeerInfo> seeds = std::move(*seedList);
  const std::string cachePath = cachePathFor(opts.key);
  for (auto& p : cachedPeers(cachePath)) seeds.push_back(std::move(p));
  auto relayList = infos(opts.relaysFlag);
  if (!relayList) fatal(relayList.error().message);
  std::vector<p2p::PeerInfo> relays = std::move(*relayList);

  // 7.
  if (seeds.empty()) logLine("No bootstrap addresses configured; waiting for incoming peers");

  // 8. Identity.
  auto key = identity(opts.key);
  if (!key) fatal(key.error().message);

  // 9. Connection manager.
  auto mgr = connectionManager();
  if (!mgr) fatal(mgr.error().message);

  // 11. The host, listening on the -port value.
  boost::asio::io_context io(1);
  p2p::host::HostOptions hostOptions;
  hostOptions.identity = *key;
  hostOptions.connManager = *mgr;
  hostOptions.agentVersion = agentVersion;
  auto listenAddr = p2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/" + std::to_string(opts.listen));
  if (!listenAddr) fatal(listenAddr.error().message);
  hostOptions.listenAddrs = {*listenAddr};
  auto host = p2p::host::Host::create(io.get_executor(), std::move(hostOptions));
  if (!host) fatal(host.error().message);

  // 12. The root context ends on the first interrupt.
  p2p::Context root = p2p::Context::background().withCancel();
  boost::asio::signal_set interrupt(io, SIGINT);
  interrupt.async_wait([root](const boost::system::error_code& ec, int) {
    if (!ec) root.cancel();
  });
  auto stop = [&] {
    root.cancel();
    // Releasing the subscription gives the interrupt its default action back.
    boost::system::error_code ignored;
    interrupt.clear(ignored);
  };

  // 19. Our addresses.
  const std::string self = (*host)->id().toBase58();
  for (const auto& addr : (*host)->addrs()) logLine("P2P address " + addr.toString() + "/p2p/" + self);

  // 26. Run until the root context ends.
  auto wake = root.onCancel([&io] { io.stop(); });
  io.run();

  // Shutdown: root context, then the host.
  stop();
  (*host)->close();
  // Let the connections send their goodbyes, briefly.
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  return 0;
}

}  // namespace qiv
