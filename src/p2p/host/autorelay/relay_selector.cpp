#include "p2p/host/autorelay/relay_selector.h"

#include <algorithm>

namespace p2p::autorelay {
namespace {

// The relay's addresses as a client of its slot dials them. Used when a
// relay granted a slot but named no address of its own: we reached it at
// these, so others can too.
std::vector<Multiaddr> circuitAddrsOf(const PeerInfo& relay) {
  std::vector<Multiaddr> out;
  const std::string peerPart = "/p2p/" + relay.id.toBase58();
  for (const auto& a : relay.addrs) {
    std::string text = a.toString();
    if (!text.ends_with(peerPart)) text += peerPart;
    if (auto m = Multiaddr::parse(text + "/p2p-circuit")) out.push_back(*m);
  }
  return out;
}

void appendOnce(std::vector<PeerId>& list, const PeerId& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

}  // namespace

RelaySelector::RelaySelector(Config config, PeerId self) : config_(config), self_(std::move(self)) {}

void RelaySelector::setReachability(event::Reachability r, TimePoint now) {
  bool wanted = r != event::Reachability::Public;
  if (wanted == running_) return;
  if (!wanted) return stop();
  running_ = true;
  // The wait for enough candidates counts from each start.
  startedAt_ = now;
}

void RelaySelector::stop() {
  running_ = false;
  while (!relays_.empty()) lose(relays_.front().info.id);
  candidates_.clear();
  pending_.cancelAll = true;
  attempts_.clear();
  // Its stream is read to the end elsewhere; nothing more from it counts.
  openRequest_.reset();
  // Back-off and the spacing of source requests outlive a stop: a relay
  // that failed an hour ago failed all the same, and the source is not to
  // be asked more often because reachability flapped.
}

void RelaySelector::lose(PeerId peer) {
  auto it = findRelay(peer);
  if (it == relays_.end()) return;
  relays_.erase(it);
  // A relay regained and lost again within one poll is only lost.
  std::erase(pending_.gained, peer);
  appendOnce(pending_.lost, peer);
  pending_.addrsChanged = true;
}

std::vector<RelaySelector::Relay>::iterator RelaySelector::findRelay(const PeerId& peer) {
  return std::find_if(relays_.begin(), relays_.end(), [&](const Relay& r) { return r.info.id == peer; });
}

void RelaySelector::candidateFound(uint64_t request, const PeerInfo& c, TimePoint now) {
  if (!running_ || openRequest_ != request) return;
  if (c.id.empty() || c.id == self_ || c.addrs.empty()) return;
  if (findRelay(c.id) != relays_.end() || backedOff(c.id, now)) return;
  for (const auto& [id, a] : attempts_)
    if (a.relay.id == c.id) return;
  auto it = candidates_.find(c.id);
  if (it != candidates_.end()) {
    // Offered again: the source still believes in it, so its age starts over.
    it->second = {c, now};
    return;
  }
  if (candidates_.size() >= config_.maxCandidates) return;
  candidates_.emplace(c.id, Candidate{c, now});
}

void RelaySelector::sourceClosed(uint64_t request) {
  if (openRequest_ == request) openRequest_.reset();
}

void RelaySelector::reserved(uint64_t attempt, const circuitv2::GrantedReservation& grant, TimePoint now,
                             WallTime wallNow) {
  auto at = attempts_.find(attempt);
  if (at == attempts_.end()) return;
  Attempt a = std::move(at->second);
  attempts_.erase(at);
  auto lifetime = std::chrono::duration_cast<Clock::duration>(grant.expires - wallNow);
  // A slot that has already ended (a relay with a clock far behind ours)
  // cannot be used: a failure like any other.
  if (lifetime <= Clock::duration::zero()) {
    backoff_[a.relay.id] = now + config_.backoff;
    lose(a.relay.id);
    return;
  }
  auto addrs = grant.relayedAddrs.empty() ? circuitAddrsOf(a.relay) : grant.relayedAddrs;
  auto renewIn = std::min<Clock::duration>(config_.renewBefore, lifetime / 2);
  Relay r{a.relay, addrs, now + lifetime - renewIn, now + lifetime, false};
  auto it = findRelay(a.relay.id);
  if (it != relays_.end()) {
    if (it->addrs != r.addrs) pending_.addrsChanged = true;
    *it = std::move(r);
    return;
  }
  // A renewal whose relay dropped meanwhile, or one more slot than we need
  // (an attempt that outlived a disconnection): taken only while room is left.
  if (relays_.size() >= config_.relays) return;
  relays_.push_back(std::move(r));
  std::erase(pending_.lost, a.relay.id);
  appendOnce(pending_.gained, a.relay.id);
  pending_.addrsChanged = true;
}

void RelaySelector::reserveFailed(uint64_t attempt, TimePoint now) {
  auto at = attempts_.find(attempt);
  if (at == attempts_.end()) return;
  PeerId peer = at->second.relay.id;
  attempts_.erase(at);
  backoff_[peer] = now + config_.backoff;
  // A failed renewal loses the slot: the relay refused or cannot be
  // reached, and its addresses would only mislead dialers.
  lose(peer);
}

void RelaySelector::disconnected(const PeerId& peer) {
  // The relay forgets a slot whose client went away: so do we.
  lose(peer);
}

size_t RelaySelector::pendingNew() const {
  return size_t(std::count_if(attempts_.begin(), attempts_.end(), [](const auto& a) { return !a.second.renewal; }));
}

bool RelaySelector::wantsCandidates() const {
  return running_ && !openRequest_ && candidates_.size() < config_.minCandidates;
}

bool RelaySelector::maySelect(TimePoint now) const {
  if (!running_ || candidates_.empty()) return false;
  if (relays_.size() + pendingNew() >= config_.relays) return false;
  return candidates_.size() >= config_.minCandidates || now - startedAt_ >= config_.bootDelay;
}

ReserveRequest RelaySelector::startAttempt(const PeerInfo& relay, bool renewal) {
  uint64_t id = nextId_++;
  attempts_[id] = {relay, renewal};
  return {id, relay, renewal};
}

Actions RelaySelector::poll(TimePoint now) {
  Actions out = std::move(pending_);
  pending_ = {};
  if (!running_) return out;

  std::erase_if(backoff_, [&](const auto& b) { return b.second <= now; });
  std::erase_if(candidates_, [&](const auto& c) { return now - c.second.added >= config_.maxCandidateAge; });

  std::vector<PeerId> expired;
  for (auto& r : relays_) {
    if (now >= r.expiresAt) {
      expired.push_back(r.info.id);
    } else if (now >= r.renewAt && !r.renewing) {
      r.renewing = true;
      out.reserve.push_back(startAttempt(r.info, true));
    }
  }
  for (const auto& p : expired) lose(p);

  if (wantsCandidates() && (!lastRequest_ || now - *lastRequest_ >= config_.sourceInterval)) {
    uint64_t id = nextId_++;
    openRequest_ = id;
    lastRequest_ = now;
    out.requestCandidates = Actions::SourceRequest{id, int(config_.maxCandidates)};
  }

  if (maySelect(now)) {
    // The newest first: the source vouched for them most recently.
    std::vector<const Candidate*> order;
    for (const auto& [id, c] : candidates_) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->added > b->added; });
    size_t need = config_.relays - relays_.size() - pendingNew();
    std::vector<PeerInfo> chosen;
    for (size_t i = 0; i < order.size() && chosen.size() < need; ++i) chosen.push_back(order[i]->info);
    for (auto& c : chosen) {
      candidates_.erase(c.id);
      out.reserve.push_back(startAttempt(c, false));
    }
  }

  // Losses of this poll (expiries) join those reported by inputs.
  for (auto& p : pending_.lost) {
    std::erase(out.gained, p);
    appendOnce(out.lost, p);
  }
  out.addrsChanged = out.addrsChanged || pending_.addrsChanged;
  pending_ = {};
  return out;
}

std::optional<TimePoint> RelaySelector::nextWake(TimePoint now) const {
  if (!running_) return std::nullopt;
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) { next = next ? std::min(*next, t) : t; };
  for (const auto& [id, c] : candidates_) consider(c.added + config_.maxCandidateAge);
  for (const auto& r : relays_) consider(r.renewing ? r.expiresAt : r.renewAt);
  if (wantsCandidates() && lastRequest_) consider(*lastRequest_ + config_.sourceInterval);
  // Too few candidates to choose among yet: they will do once the start
  // is long enough ago.
  if (!candidates_.empty() && relays_.size() + pendingNew() < config_.relays &&
      candidates_.size() < config_.minCandidates && startedAt_ + config_.bootDelay > now)
    consider(startedAt_ + config_.bootDelay);
  if (next && *next < now) return now;
  return next;
}

std::vector<Multiaddr> RelaySelector::relayedAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& r : relays_)
    for (const auto& a : r.addrs)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::vector<PeerId> RelaySelector::relays() const {
  std::vector<PeerId> out;
  for (const auto& r : relays_) out.push_back(r.info.id);
  return out;
}

std::vector<PeerId> RelaySelector::candidates() const {
  std::vector<PeerId> out;
  for (const auto& [id, c] : candidates_) out.push_back(id);
  return out;
}

bool RelaySelector::backedOff(const PeerId& peer, TimePoint now) const {
  auto it = backoff_.find(peer);
  return it != backoff_.end() && now < it->second;
}

}  // namespace p2p::autorelay
