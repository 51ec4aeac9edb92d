/*
 * Sorts peers into buckets by how many leading bits their position shares with ours, and decides
 * who stays when a bucket is full. A call to answered admits or refreshes a peer and may name
 * another to probe; the caller reports that probe's result through answered or unresponsive, which
 * settles the waiting candidate. Both keep size_ equal to the number of entries over all buckets,
 * candidates not counted.
 */
#include "p2p/protocols/kad/routing_table.h"

#include <algorithm>

namespace p2p::kad {

RoutingTable::RoutingTable(const PeerId& self, size_t bucketSize)
    : self_(kadId(self)), selfId_(self), bucketSize_(bucketSize) {}

// A match on all 256 bits would index one past the last bucket, so the result is capped at 255.
unsigned RoutingTable::bucketOf(const KadId& position) const {
  return std::min(commonPrefixLength(self_, position), 255u);
}

// The pointer leads into the bucket's vector, so it holds only until an entry is added or erased.
RoutingTable::Entry* RoutingTable::find(Bucket& b, const PeerId& peer) {
  for (auto& e : b.entries) {
    if (e.id == peer) return &e;
  }
  return nullptr;
}

RoutingTable::AnswerResult RoutingTable::answered(const PeerId& peer, TimePoint now) {
  if (peer == selfId_ || peer.empty()) return {Outcome::Ignored, std::nullopt};
  KadId pos = kadId(peer);
  Bucket& b = buckets_[bucketOf(pos)];
  if (Entry* e = find(b, peer)) {
    e->lastSeen = now;
    // A probed peer that answers keeps its place; the candidate goes.
    if (b.probing == peer) {
      b.probing.reset();
      b.candidate.reset();
    }
    return {Outcome::Refreshed, std::nullopt};
  }
  if (b.entries.size() < bucketSize_) {
    b.entries.push_back(Entry{peer, pos, now});
    b.refreshed = now;
    ++size_;
    return {Outcome::Added, std::nullopt};
  }
  if (b.probing) {
    // One probe at a time per bucket; a fresher candidate replaces the old.
    b.candidate = Entry{peer, pos, now};
    return {Outcome::Pending, std::nullopt};
  }
  // Refreshed entries are updated in place, so the vector is not in order of age and the oldest
  // has to be searched for.
  auto oldest = std::min_element(b.entries.begin(), b.entries.end(),
                                 [](const Entry& x, const Entry& y) { return x.lastSeen < y.lastSeen; });
  b.candidate = Entry{peer, pos, now};
  b.probing = oldest->id;
  return {Outcome::Pending, oldest->id};
}

bool RoutingTable::unresponsive(const PeerId& peer, TimePoint now) {
  if (peer == selfId_ || peer.empty()) return false;
  Bucket& b = buckets_[bucketOf(kadId(peer))];
  // A candidate that fails loses its claim before any place is filled; the probe it was waiting on
  // stays under way.
  if (b.candidate && b.candidate->id == peer) b.candidate.reset();
  auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const Entry& e) { return e.id == peer; });
  if (it == b.entries.end()) return false;
  b.entries.erase(it);
  --size_;
  if (b.probing == peer) b.probing.reset();
  // Any entry's failure frees a place, not just the probed one's, so the candidate moves in and a
  // probe still running for it is called off.
  if (b.candidate) {
    b.candidate->lastSeen = now;
    b.entries.push_back(std::move(*b.candidate));
    b.candidate.reset();
    b.probing.reset();
    ++size_;
  }
  return true;
}

bool RoutingTable::contains(const PeerId& peer) const {
  if (peer.empty() || peer == selfId_) return false;
  const Bucket& b = buckets_[bucketOf(kadId(peer))];
  return std::any_of(b.entries.begin(), b.entries.end(), [&](const Entry& e) { return e.id == peer; });
}

std::vector<RoutingTable::Entry> RoutingTable::closest(const KadId& target, size_t n) const {
  std::vector<Entry> all;
  all.reserve(size_);
  for (const auto& b : buckets_) all.insert(all.end(), b.entries.begin(), b.entries.end());
  auto cmp = [&](const Entry& a, const Entry& b) { return closerTo(target, a.position, b.position); };
  // Just the first n need ordering when there are more, so the rest is left unsorted and cut off.
  if (all.size() > n) {
    std::partial_sort(all.begin(), all.begin() + long(n), all.end(), cmp);
    all.resize(n);
  } else {
    std::sort(all.begin(), all.end(), cmp);
  }
  return all;
}

std::vector<unsigned> RoutingTable::bucketsDueForRefresh(TimePoint now) const {
  std::vector<unsigned> due;
  for (unsigned i = 0; i < buckets_.size(); ++i) {
    const Bucket& b = buckets_[i];
    // An empty bucket is not due however old its time is; one refreshed exactly kRefreshInterval
    // ago is.
    if (!b.entries.empty() && now - b.refreshed >= kRefreshInterval) due.push_back(i);
  }
  return due;
}

void RoutingTable::markRefreshed(unsigned bucket, TimePoint now) {
  if (bucket < buckets_.size()) buckets_[bucket].refreshed = now;
}

}  // namespace p2p::kad
