// Apart from the writer, which needs no host (the fuzz build has none).
#include "p2p/host/basic/host.h"
#include "qivpeer/cache_file.h"

namespace qiv {

void saveVerified(p2p::host::Host& host, const std::string& path, const std::vector<p2p::PeerId>& ids) {
  auto& store = host.peerStore();
  saveVerified([&store](const p2p::PeerId& id) { return store.addrs(id); }, path, ids);
}

}  // namespace qiv
