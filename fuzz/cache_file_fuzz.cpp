// The peer cache file as found on disk: any bytes. The reader must keep
// only well-formed public entries, and the writer, carrying them over,
// must write a file that reads back as the same entries.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "qivpeer/address_classes.h"
#include "qivpeer/cache_file.h"

namespace {

// A directory of this run, removed at exit (a plain array: it must outlive
// every destructor that runs before the exit handler).
char workDir[] = "/tmp/qiv-cache-fuzz-XXXXXX";

const std::string& cachePath() {
  static const std::string path = [] {
    if (!::mkdtemp(workDir)) std::abort();
    std::atexit([] { ::rmdir(workDir); });
    return std::string(workDir) + "/" + qiv::cacheFileName;
  }();
  return path;
}

void writeInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(cachePath().c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  writeInput(data, size);
  auto peers = qiv::cachedPeers(cachePath());
  if (peers.size() > qiv::maxCacheEntries) std::abort();
  std::vector<p2p::PeerInfo> unique;
  std::set<std::string> seen;
  for (const auto& p : peers) {
    if (p.id.empty() || p.addrs.size() != 1 || !qiv::publicDial(p.addrs[0])) std::abort();
    if (seen.insert(p.addrs[0].toString() + "/p2p/" + p.id.toBase58()).second) unique.push_back(p);
  }

  qiv::saveVerified([](const p2p::PeerId&) { return std::vector<p2p::Multiaddr>{}; }, cachePath(), {});
  auto again = qiv::cachedPeers(cachePath());
  if (again != unique) std::abort();
  ::unlink(cachePath().c_str());
  return 0;
}
