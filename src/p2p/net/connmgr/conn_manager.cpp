/*
 * Ranks connections by what is known of their peers and names the ones to close. Tags and
 * protections live in one map; state() makes an entry on demand, and calls that remove something
 * pass it to dropIfEmpty(), so peers with nothing attached take no room. trim() checks the count
 * and the silence period, then leaves the choice to selectToClose(), which filters, sorts and cuts
 * the list. The caller supplies the connections and the time and gets back ids; nothing is closed
 * here.
 */
#include "p2p/net/connmgr/conn_manager.h"

#include <algorithm>

namespace p2p::connmgr {
namespace {

// Recomputed on each change rather than adjusted, saturating, so no
// sequence of tag values can make it wrap.
int64_t sumOfTags(const std::map<std::string, int64_t, std::less<>>& tags) {
  // Adds in tag name order, clamping at each step rather than at the end: INT64_MAX, 1 and -5 in
  // that order clamp at the second and finish at INT64_MAX - 5.
  int64_t sum = 0;
  for (const auto& [name, v] : tags) {
    // On overflow the builtin has already stored the wrapped result, so it is replaced. Both
    // operands then have the same sign, so v alone tells which end was passed.
    if (__builtin_add_overflow(sum, v, &sum)) sum = v > 0 ? INT64_MAX : INT64_MIN;
  }
  return sum;
}

}  // namespace

// Equal water marks pass, and so do zero periods, which turn the grace or silence check off.
Status validate(const Options& o) {
  if (o.lowWater > o.highWater) {
    return fail("connection manager: low water mark " + std::to_string(o.lowWater) +
                " is above high water mark " + std::to_string(o.highWater));
  }
  if (o.gracePeriod < Clock::duration::zero()) return fail("connection manager: negative grace period");
  if (o.silencePeriod < Clock::duration::zero()) return fail("connection manager: negative silence period");
  return {};
}

Status ConnectionManager::setOptions(Options options) {
  P2P_TRY_STATUS(validate(options));
  options_ = options;
  return {};
}

// Both marks change together on a copy. One at a time, going from 16/32 to 40/80 could fail
// halfway, with low at 40 above high at 32. A refused pair leaves the options as they were.
Status ConnectionManager::setWaterMarks(size_t low, size_t high) {
  Options o = options_;
  o.lowWater = low;
  o.highWater = high;
  P2P_TRY_STATUS(validate(o));
  options_ = o;
  return {};
}

Status ConnectionManager::setGracePeriod(Clock::duration grace) {
  Options o = options_;
  o.gracePeriod = grace;
  P2P_TRY_STATUS(validate(o));
  options_ = o;
  return {};
}

Status ConnectionManager::setSilencePeriod(Clock::duration silence) {
  Options o = options_;
  o.silencePeriod = silence;
  P2P_TRY_STATUS(validate(o));
  options_ = o;
  return {};
}

// The bound on peers applies to new entries only; known peers can still be changed when the map is
// full. The pointer survives rehashing but not the erasure of its entry. A new entry starts empty,
// so a caller that then adds nothing must call dropIfEmpty().
Result<ConnectionManager::PeerState*> ConnectionManager::state(const PeerId& peer, std::string_view tag) {
  if (peer.empty()) return fail("connection manager: empty peer ID");
  if (tag.empty() || tag.size() > kMaxTagLength) {
    return fail("connection manager: tag must be 1 to " + std::to_string(kMaxTagLength) + " bytes");
  }
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxTaggedPeers) {
      return fail("connection manager: more than " + std::to_string(kMaxTaggedPeers) + " tagged peers");
    }
    it = peers_.emplace(peer, PeerState{}).first;
  }
  return &it->second;
}

void ConnectionManager::dropIfEmpty(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.tags.empty() && it->second.protections.empty()) peers_.erase(it);
}

Status ConnectionManager::protect(const PeerId& peer, std::string_view tag) {
  auto s = state(peer, tag);
  if (!s) return fail(s.error());
  auto& prot = (*s)->protections;
  // A tag already present passes even at the bound, so repeating a protection succeeds.
  if (!prot.contains(tag) && prot.size() >= kMaxTagsPerPeer) {
    dropIfEmpty(peer);
    return fail("connection manager: more than " + std::to_string(kMaxTagsPerPeer) + " protections on a peer");
  }
  prot.emplace(tag);
  return {};
}

bool ConnectionManager::unprotect(const PeerId& peer, std::string_view tag) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  if (auto p = it->second.protections.find(tag); p != it->second.protections.end()) it->second.protections.erase(p);
  // Read before dropIfEmpty(), which may erase the entry that `it` points to.
  bool still = !it->second.protections.empty();
  dropIfEmpty(peer);
  return still;
}

bool ConnectionManager::isProtected(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it != peers_.end() && !it->second.protections.empty();
}

bool ConnectionManager::isProtected(const PeerId& peer, std::string_view tag) const {
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.protections.contains(tag);
}

Status ConnectionManager::tagPeer(const PeerId& peer, std::string_view tag, int64_t value) {
  auto s = state(peer, tag);
  if (!s) return fail(s.error());
  PeerState& st = **s;
  auto it = st.tags.find(tag);
  if (it == st.tags.end()) {
    if (st.tags.size() >= kMaxTagsPerPeer) {
      dropIfEmpty(peer);
      return fail("connection manager: more than " + std::to_string(kMaxTagsPerPeer) + " tags on a peer");
    }
    it = st.tags.emplace(std::string(tag), 0).first;
  }
  // Replaces the old value rather than adding to it: tagging 5 and then 3 leaves 3.
  it->second = value;
  // The cached value must follow each change of the tags, since peerValue() and selectToClose()
  // read it without summing again.
  st.value = sumOfTags(st.tags);
  return {};
}

void ConnectionManager::untagPeer(const PeerId& peer, std::string_view tag) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  PeerState& st = it->second;
  if (auto t = st.tags.find(tag); t != st.tags.end()) st.tags.erase(t);
  st.value = sumOfTags(st.tags);
  dropIfEmpty(peer);
}

std::optional<int64_t> ConnectionManager::tagValue(const PeerId& peer, std::string_view tag) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  auto t = it->second.tags.find(tag);
  if (t == it->second.tags.end()) return std::nullopt;
  return t->second;
}

int64_t ConnectionManager::peerValue(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.value;
}

void ConnectionManager::forgetPeer(const PeerId& peer) {
  peers_.erase(peer);
}

std::vector<uint64_t> ConnectionManager::selectToClose(std::span<const ConnectionInfo> conns,
                                                       Clock::time_point now) const {
  std::vector<uint64_t> out;
  if (conns.size() <= options_.highWater) return out;
  // Cannot wrap, as the count is above highWater and validate() keeps lowWater at or below that.
  // With marks 16/32 and 40 connections the excess is 24. Connections skipped below count too, so
  // fewer than that may be returned.
  size_t excess = conns.size() - options_.lowWater;

  struct Candidate {
    const ConnectionInfo* conn;
    int64_t value;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(conns.size());
  for (const auto& c : conns) {
    // A connection opened "in the future" (clock skew between callers) is
    // as young as can be.
    if (c.openedAt > now || now - c.openedAt < options_.gracePeriod) continue;
    auto it = peers_.find(c.peer);
    if (it != peers_.end() && !it->second.protections.empty()) continue;
    // A peer without an entry counts as 0, so peers with a negative value go before it.
    candidates.push_back({&c, it == peers_.end() ? 0 : it->second.value});
  }
  // The id comes last so that connections equal in all else still have a fixed order, whatever
  // order the caller lists them in.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.value != b.value) return a.value < b.value;
    if (a.conn->streams != b.conn->streams) return a.conn->streams < b.conn->streams;
    if (a.conn->direction != b.conn->direction) return a.conn->direction == Direction::Inbound;
    if (a.conn->openedAt != b.conn->openedAt) return a.conn->openedAt > b.conn->openedAt;
    return a.conn->id < b.conn->id;
  });
  for (size_t i = 0; i < candidates.size() && i < excess; ++i) out.push_back(candidates[i].conn->id);
  return out;
}

std::vector<uint64_t> ConnectionManager::trim(std::span<const ConnectionInfo> conns, Clock::time_point now) {
  {
    if (conns.size() <= options_.highWater) return {};
    if (lastTrim_ && now - *lastTrim_ < options_.silencePeriod) return {};
    // Set only past both checks, so a call at or below the high mark does not start the silence
    // period. It does start when the selection then comes out empty because the connections are
    // young or protected.
    lastTrim_ = now;
  }
  return selectToClose(conns, now);
}

}  // namespace p2p::connmgr
