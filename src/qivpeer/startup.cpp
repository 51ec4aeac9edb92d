#include "qivpeer/startup.h"

#include <signal.h>

#include <cstdio>
#include <string>

#include "qivpeer/cache_file.h"
#include "qivpeer/flags.h"
#include "qivpeer/identity.h"
#include "qivpeer/log.h"
#include "qivpeer/peer_lists.h"

namespace qiv {
namespace {

void printToStderr(const std::string& s) { std::fputs(s.c_str(), stderr); }

bool validPort(int64_t p) { return p >= 1024 && p <= 65535; }

// Blocks SIGINT for every thread started from here on, so that the one
// waiting in waitForInterrupt receives it.
sigset_t blockInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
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

  // Until the host exists the node only waits for the interrupt.
  sigset_t interrupt = blockInterrupt();
  int sig = 0;
  sigwait(&interrupt, &sig);
  return 0;
}

}  // namespace qiv
