#pragma once
// The background loops that keep the node connected to peers of its chain:
// the configured-peer dialler and the discovery-and-verification loop.
// Both run on the host's executor until the run context ends; failures are
// silent and the next cycle tries again.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/context.h"
#include "p2p/base/result.h"
#include "p2p/base/stream.h"
#include "p2p/multiformats/multiaddr.h"
#include "qivpeer/registry.h"

namespace p2p::host {
class Host;
}

namespace qiv {

inline constexpr auto dialCyclePause = std::chrono::seconds(15);
inline constexpr auto configuredDialTimeout = std::chrono::seconds(5);
inline constexpr size_t maxConcurrentDials = 4;
inline constexpr auto discoveryCycleLimit = std::chrono::seconds(20);
inline constexpr auto discoveryCyclePause = std::chrono::seconds(60);
inline constexpr size_t maxRendezvousPeers = 16;
inline constexpr auto rendezvousAddrTtl = std::chrono::seconds(120);

// Peers as a rendezvous lookup finds them, one at a time.
class PeerFeed {
 public:
  virtual ~PeerFeed() = default;
  // The next peer found, waiting for it; none once the lookup has ended
  // (its own end, the limit, or the time limit) and every peer found was
  // taken. Letting go of the feed ends the lookup.
  virtual p2p::Task<std::optional<p2p::PeerInfo>> next() = 0;
};

// Peer discovery under a namespace, over the DHT.
class Rendezvous {
 public:
  virtual ~Rendezvous() = default;
  // Announces this node under `ns`; bounded by `ctx`.
  virtual p2p::Task<p2p::Status> advertise(p2p::Context ctx, std::string ns) = 0;
  // Starts a lookup of up to `limit` peers announced under `ns`, each
  // delivered with whatever addresses are known for it as soon as it is
  // found, until the limit, the lookup's own end or the end of `ctx`. An
  // error means the lookup could not start.
  virtual p2p::Task<p2p::Result<std::unique_ptr<PeerFeed>>> findPeers(p2p::Context ctx, std::string ns,
                                                                       size_t limit) = 0;
};

// One chain-read exchange with a peer (the real one is qiv::query).
using QueryFn = std::function<p2p::Task<p2p::Result<p2p::Bytes>>(p2p::PeerId, std::string)>;
// Connects to a peer within the context's limits (the real one is
// Host::connect).
using ConnectFn = std::function<p2p::Task<p2p::Status>(p2p::Context, p2p::PeerInfo)>;

// In cycles 15 s apart: dials every configured peer (seeds, relays, then
// the cache file's peers, each peer once, the first entry's addresses)
// that is neither this node nor directly connected, at most 4 at a time
// and 5 s each; logs each success, then, once every dial has ended, the
// node's addresses. `connect` defaults to the host's. `host` must outlive
// the task.
p2p::Task<void> dialConfigured(p2p::Context run, p2p::host::Host& host, std::vector<p2p::PeerInfo> seeds,
                               std::vector<p2p::PeerInfo> relays, std::string cachePath, ConnectFn connect = {});

// In cycles 60 s apart: verifies every connected peer with "/health"
// (remembering those that pass), then, with a rendezvous, advertises the
// node, looks up up to 16 peers of the chain and verifies those with a
// public address; finally rewrites the cache file from the fresh peers of
// `registry`. The DHT work of a cycle is bounded to 20 s. `host` and
// `registry` must outlive the task; `rd` may be null (no DHT).
p2p::Task<void> discoverAndVerify(p2p::Context run, p2p::host::Host& host, RememberFn remember, Registry& registry,
                                  std::string cachePath, Rendezvous* rd, QueryFn query);
// The same over the chain-read protocol's query.
p2p::Task<void> discoverAndVerify(p2p::Context run, p2p::host::Host& host, RememberFn remember, Registry& registry,
                                  std::string cachePath, Rendezvous* rd);

}  // namespace qiv
