#pragma once
// One iterative, closest-first DHT lookup, without sockets or clocks.
//
// The caller asks `poll(now)` for the requests to send, sends each to its
// peer, and reports what came back with `onResponse` or `onFailure` (by
// the request's id, so an answer always meets its own request). Whatever
// the lookup learns is queued as events: peers that answered (they belong
// in the routing table), peers that failed, providers and values as they
// arrive, and finally the end with its reason.
//
// At most `concurrency` requests are in flight, only to peers among the k
// closest still in the running, so no request is spent on a peer that could
// not change the result. The lookup converges when the k closest peers it
// has heard of (leaving out those that failed) have all answered.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/multiformats/peer_id.h"
#include "p2p/protocols/kad/kad_key.h"
#include "p2p/protocols/kad/kad_message.h"
#include "p2p/protocols/kad/kad_protocol.h"

namespace p2p::kad {

enum class LookupKind { FindNode, GetProviders, GetValue };

struct LookupConfig {
  size_t k = kBucketSize;
  size_t concurrency = kConcurrency;
  // Distinct peers that must return a valid value before a value lookup ends.
  size_t resiliency = kResiliency;
  Duration timeLimit = kQueryTimeLimit;
  // One request's limit; a peer silent that long counts as failed.
  Duration requestTimeout = std::chrono::seconds(5);
  // A provider lookup ends once it has delivered this many providers.
  size_t maxProviders = kBucketSize;
  // Peers remembered at once; the farthest not yet asked are forgotten
  // first, so answers naming thousands of peers cost a bounded amount.
  size_t maxCandidates = 256;
};

enum class FinishReason {
  Converged,  // the k closest known peers have all answered
  Exhausted,  // nobody left to ask, fewer than k answered
  Enough,     // provider limit reached, or enough values
  TimeLimit,
};

struct LookupRequest {
  uint64_t id = 0;
  PeerId peer;
  std::vector<Multiaddr> addrs;  // what the lookup heard for it; may be empty
  Message message;
};

struct LookupEvent {
  enum class Kind { Answered, Failed, Provider, Value, Finished };
  Kind kind;
  PeerId peer;                   // who answered / failed / provides / sent the value
  std::vector<Multiaddr> addrs;  // a provider's addresses
  std::optional<Record> record;  // a value, already validated
  FinishReason reason = FinishReason::Converged;
};

struct LookupStats {
  size_t requests = 0;
  size_t answers = 0;
  size_t failures = 0;
};

class Lookup {
 public:
  // `seeds`: where to start, usually the routing table's k closest to the
  // key. For FindNode the key is the target's peer ID bytes; for
  // GetProviders a multihash; for GetValue a record key.
  Lookup(LookupKind kind, Bytes key, const PeerId& self, const std::vector<Peer>& seeds, TimePoint now,
         LookupConfig config = {});

  // Expires requests and the lookup's own time limit, checks whether the
  // lookup is over, and returns the requests to send now.
  std::vector<LookupRequest> poll(TimePoint now);
  // Answers and failures of requests this lookup is not waiting for (never
  // sent, timed out already, or after the end) are ignored.
  void onResponse(uint64_t requestId, const Message& answer, TimePoint now);
  void onFailure(uint64_t requestId, TimePoint now);

  std::vector<LookupEvent> takeEvents();
  // When poll must next be called even if nothing arrives.
  std::optional<TimePoint> nextDeadline() const;
  bool finished() const { return finished_; }
  // Up to k peers that answered, closest first.
  std::vector<Peer> closestAnswered() const;
  const LookupStats& stats() const { return stats_; }
  const KadId& target() const { return target_; }

 private:
  enum class State : uint8_t { Heard, Waiting, Answered, Failed };
  struct Candidate {
    KadId distance;
    Peer peer;
    State state = State::Heard;
    uint64_t requestId = 0;
    TimePoint deadline{};
  };

  void learn(const Peer& p);
  void finish(FinishReason reason);
  bool converged() const;
  Candidate* waitingFor(uint64_t requestId);
  void trim();

  LookupKind kind_;
  Bytes key_;
  KadId target_;
  PeerId self_;
  LookupConfig config_;
  TimePoint deadline_;
  std::vector<Candidate> candidates_;  // closest first
  std::unordered_map<uint64_t, KadId> waiting_;  // request id -> candidate's distance
  std::unordered_set<PeerId> providersSeen_;
  std::unordered_set<PeerId> valuesFrom_;
  std::vector<LookupEvent> events_;
  uint64_t nextId_ = 1;
  LookupStats stats_;
  bool finished_ = false;
};

}  // namespace p2p::kad
