#pragma once
// The routing table: up to kBucketSize peers per bucket, bucket i holding
// the peers whose position shares exactly i leading bits with ours.
//
// Only peers that answered one of our DHT requests enter it (the caller
// tells us with `answered`), so client-mode peers and peers of another
// prefix (who cannot answer on our protocol ID) never do. A peer that stops
// answering leaves it (`unresponsive`). A full bucket keeps its peers while
// they answer: the newcomer waits as the bucket's one candidate while the
// bucket's least recently seen peer is probed; if that peer fails the
// probe, the candidate takes its place. Time comes from the caller.
#include <array>
#include <optional>
#include <vector>

#include "p2p/multiformats/peer_id.h"
#include "p2p/protocols/kad/kad_key.h"
#include "p2p/protocols/kad/kad_protocol.h"

namespace p2p::kad {

class RoutingTable {
 public:
  struct Entry {
    PeerId id;
    KadId position;
    TimePoint lastSeen;
  };

  enum class Outcome {
    Added,      // a new entry
    Refreshed,  // already there; last seen updated
    Pending,    // bucket full: waits as the bucket's candidate
    Ignored,    // ourselves
  };
  struct AnswerResult {
    Outcome outcome;
    // Set with Pending when a probe should start: the peer to probe (send
    // it a FIND_NODE); report its answer with `answered`, its failure with
    // `unresponsive`. Unset while that bucket's probe is under way.
    std::optional<PeerId> probe;
  };

  explicit RoutingTable(const PeerId& self, size_t bucketSize = kBucketSize);

  // `peer` answered a DHT request of ours at `now`.
  AnswerResult answered(const PeerId& peer, TimePoint now);
  // `peer` failed a request (or a probe): it leaves the table, and the
  // bucket's candidate, if any, takes the free place. Returns whether it was
  // in the table.
  bool unresponsive(const PeerId& peer, TimePoint now);

  bool contains(const PeerId& peer) const;
  size_t size() const { return size_; }
  // Up to n entries closest to target, closest first.
  std::vector<Entry> closest(const KadId& target, size_t n) const;
  // Indices of non-empty buckets not refreshed (by `markRefreshed` or by
  // a new entry) within kRefreshInterval before now.
  std::vector<unsigned> bucketsDueForRefresh(TimePoint now) const;
  void markRefreshed(unsigned bucket, TimePoint now);
  unsigned bucketOf(const KadId& position) const;
  size_t bucketLength(unsigned bucket) const { return buckets_[bucket].entries.size(); }
  const KadId& self() const { return self_; }

 private:
  struct Bucket {
    std::vector<Entry> entries;   // at most bucketSize_
    std::optional<Entry> candidate;
    std::optional<PeerId> probing;  // the entry being probed for the candidate
    TimePoint refreshed{};
  };
  Entry* find(Bucket& b, const PeerId& peer);

  KadId self_;
  PeerId selfId_;
  size_t bucketSize_;
  size_t size_ = 0;
  std::array<Bucket, 256> buckets_;  // 256 = only ourselves, never used
};

}  // namespace p2p::kad
