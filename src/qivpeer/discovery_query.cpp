// Kept apart from the loops so that code using them with a query function
// of its own does not link the chain-read client.
#include "qivpeer/chain_read.h"
#include "qivpeer/discovery.h"

namespace qiv {

p2p::Task<void> discoverAndVerify(p2p::Context run, p2p::host::Host& host, RememberFn remember, Registry& registry,
                                  std::string cachePath, Rendezvous* rd) {
  QueryFn q = [&host, run](p2p::PeerId id, std::string path) { return query(host, std::move(id), std::move(path), run); };
  co_await discoverAndVerify(std::move(run), host, std::move(remember), registry, std::move(cachePath), rd,
                             std::move(q));
}

}  // namespace qiv
