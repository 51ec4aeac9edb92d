#pragma once
// The chain's Kademlia DHT as a service of the host, over its public API:
// the request handler behind a stream handler, lookups driven over host
// streams, the routing table fed from identify and from lookups, the
// bootstrap schedule, and the mode that decides whether we serve.
//
// Everything runs on the host's executor, as the host itself does.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/host/basic/host.h"
#include "p2p/protocols/kad/lookup.h"
#include "p2p/protocols/kad/peer_feed.h"
#include "p2p/protocols/kad/provider_store.h"
#include "p2p/protocols/kad/value_store.h"

namespace p2p::kad {

enum class Mode {
  Client,     // asks, never answers, does not announce the protocol
  Server,     // answers and announces the protocol
  Automatic,  // a client until the host's reachability is public, a server while it stays so
};

// What one lookup cost, for whoever watches the DHT's performance.
struct LookupSummary {
  LookupKind kind = LookupKind::FindNode;
  Duration elapsed{};
  LookupStats stats;  // requests sent, answers, failures
  // Why it ended; none when its caller stopped it first (a provider feed
  // that had enough, a context that ended).
  std::optional<FinishReason> reason;
};

struct DhtOptions {
  Mode mode = Mode::Automatic;
  // Dialled whenever the routing table runs low; none means the table
  // fills only from peers that connect to us.
  std::vector<PeerInfo> bootstrapPeers;
  // Whether the first top-up from them comes at once. A caller that dials
  // the same peers itself from the start (the daemon does, every 15 s)
  // turns it off: the DHT's own top-up then comes one retry period later,
  // only if the table is still low, instead of racing the caller's dials
  // to the same peers.
  bool dialSeedsAtStart = true;
  // Concurrency, per-request and whole-lookup limits of every lookup.
  LookupConfig lookup;
  Duration seedDialTimeout = std::chrono::seconds(10);
  // A served stream with no request for this long is closed.
  Duration idleStreamTimeout = std::chrono::seconds(60);
  ProviderLimits providers;
  ValueLimits values;
  // Called on the host's executor at the end of every lookup, the
  // routing table's refreshes included; none when unset.
  std::function<void(const LookupSummary&)> onLookupDone;
};

inline constexpr std::string_view kErrNoPeers = "kad.no_peers";
inline constexpr std::string_view kErrNotFound = "kad.not_found";

class Dht final : public host::Service {
 public:
  // Registers its watches (and, in server mode, the handler); the host
  // stops it when it closes.
  static std::shared_ptr<Dht> start(const std::shared_ptr<host::Host>& host, DhtOptions options);
  ~Dht() override;

  // Starts filling the routing table from the bootstrap peers and
  // refreshing it; returns at once.
  Status bootstrap();
  // Stops all work; the handler goes. Idempotent.
  void stop() override;

  // Whether we answer DHT requests now.
  bool serving() const;
  std::vector<PeerId> routingTablePeers() const;
  size_t routingTableSize() const;

  // The k closest peers to `key` that answered, closest first (FIND_NODE).
  Task<Result<std::vector<Peer>>> closestPeers(Context ctx, Bytes key);
  // Announces us as a provider of the multihash `key` to the k closest
  // peers (and in our own store). Succeeds when one of them took it.
  Task<Status> provide(Context ctx, Bytes key);
  // Providers of the multihash `key` as the lookup finds them, at most
  // `limit`, ours first; the feed closes when the lookup ends, the limit
  // is reached or `ctx` ends. kErrNoPeers when there is nobody to ask and
  // nothing known here.
  Task<Result<std::shared_ptr<PeerFeed>>> findProviders(Context ctx, Bytes key, size_t limit);

  // Stores the record `value` under `key` at the k closest peers a lookup
  // finds, and in our own store while we serve. The validator must accept
  // it first (kErrInvalidRecord otherwise, and nothing is sent). Succeeds
  // when a peer echoed it back as stored, or we keep it ourselves.
  Task<Status> putValue(Context ctx, Bytes key, Bytes value);
  // The best valid record under `key` that a lookup collects (ours
  // included), after the validator has checked each. Peers closer to the
  // key than one that had the best value, but answered without it, are
  // sent it. Errors: kErrInvalidRecord (no value could be valid under
  // `key`), kErrNoPeers (nobody to ask, nothing here), kErrNotFound.
  Task<Result<Record>> getValue(Context ctx, Bytes key);

  struct State;

 private:
  explicit Dht(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace p2p::kad
