/*
 * Derives the bridge's connection cap from the process' descriptor limit.
 */
#include "qivpeer/bridge/connection_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace qiv::bridge {
namespace {

constexpr uint64_t kFewestConnections = 512;
constexpr uint64_t kMostConnections = 16384;

}  // namespace

size_t bridgeConnectionLimit(uint64_t fileHandles) {
  // 1024 handles give 256, raised to 512; 20000 give 5000; 100000 give 25000, cut to 16384.
  return size_t(std::clamp(fileHandles / 4, kFewestConnections, kMostConnections));
}

size_t systemBridgeConnectionLimit() {
  rlimit fd{};
  if (getrlimit(RLIMIT_NOFILE, &fd) != 0) return size_t(kFewestConnections);
  return bridgeConnectionLimit(fd.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(fd.rlim_cur));
}

}  // namespace qiv::bridge
