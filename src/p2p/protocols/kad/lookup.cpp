/*
 * Runs a closest-first search as a state machine over one list of candidates sorted by XOR
 * distance to the target. poll() expires requests, picks new ones and ends the search on
 * convergence, exhaustion or the time limit. onResponse() and onFailure() settle a request by its
 * id, and learn() feeds the peers named in an answer back into the list. Results wait as events
 * until takeEvents(). Reporting an answer sends nothing by itself, so poll() has to run again
 * afterwards for the search to go on.
 */
#include "p2p/protocols/kad/lookup.h"

#include <algorithm>

#include "p2p/protocols/kad/record_validator.h"

namespace p2p::kad {

Lookup::Lookup(LookupKind kind, Bytes key, const PeerId& self, const std::vector<Peer>& seeds, TimePoint now,
               LookupConfig config)
    : kind_(kind), key_(std::move(key)), target_(kadId(key_)), self_(self), config_(config),
      deadline_(now + config.timeLimit) {
  // With k or concurrency at zero, poll() would send nothing and finish at once as exhausted. The
  // clamps come before the seeds because learn() already reads maxCandidates.
  if (config_.k == 0) config_.k = 1;
  if (config_.concurrency == 0) config_.concurrency = 1;
  // A list shorter than k could never converge, since converged() needs k answers from it.
  config_.maxCandidates = std::max(config_.maxCandidates, config_.k);
  for (const auto& s : seeds) learn(s);
}

void Lookup::learn(const Peer& p) {
  if (p.id.empty() || p.id == self_) return;
  KadId d = xorDistance(kadId(p.id), target_);
  auto it = std::lower_bound(candidates_.begin(), candidates_.end(), d,
                             [](const Candidate& c, const KadId& x) { return c.distance < x; });
  // XOR with a fixed target gives equal distances only for equal ids, so the distance doubles as
  // the identity of a candidate.
  if (it != candidates_.end() && it->distance == d) {
    // Known already; take its addresses if we had none.
    if (it->peer.addrs.empty()) it->peer.addrs = p.addrs;
    return;
  }
  // Beyond the bound and farther than everyone kept: not worth a place.
  if (candidates_.size() >= config_.maxCandidates && it == candidates_.end()) return;
  Candidate c;
  c.distance = d;
  c.peer.id = p.id;
  c.peer.addrs.assign(p.addrs.begin(), p.addrs.begin() + long(std::min(p.addrs.size(), kMaxAddrsPerPeer)));
  candidates_.insert(it, std::move(c));
  trim();
}

// Works inward from the far end but spares Waiting candidates, because waitingFor() must still
// find them when their answer comes. The list can therefore stay over the bound while too many are
// waiting.
void Lookup::trim() {
  // Forget the farthest peers we are not waiting for.
  for (size_t i = candidates_.size(); candidates_.size() > config_.maxCandidates && i-- > 0;) {
    if (candidates_[i].state != State::Waiting) candidates_.erase(candidates_.begin() + long(i));
  }
}

// Walks outward from the closest candidate, skipping failed ones, until k have answered. With k =
// 3, Answered, Failed, Answered, Answered converges, while Answered, Waiting, Answered, Answered
// does not, because the second peer may still name closer ones.
bool Lookup::converged() const {
  size_t counted = 0;
  for (const auto& c : candidates_) {
    if (c.state == State::Failed) continue;
    if (c.state != State::Answered) return false;
    if (++counted == config_.k) return true;
  }
  return false;  // fewer than k answered: exhausted at best
}

// The first reason wins: later calls return early, so at most one Finished event is queued.
void Lookup::finish(FinishReason reason) {
  if (finished_) return;
  finished_ = true;
  waiting_.clear();
  LookupEvent e;
  e.kind = LookupEvent::Kind::Finished;
  e.reason = reason;
  events_.push_back(std::move(e));
}

std::vector<LookupRequest> Lookup::poll(TimePoint now) {
  std::vector<LookupRequest> out;
  if (finished_) return out;
  // Tested before convergence, so a search polled at or after its limit ends as TimeLimit even if
  // the last needed answer is already in.
  if (now >= deadline_) {
    finish(FinishReason::TimeLimit);
    return out;
  }
  // Timeouts are settled first because a failed candidate leaves the running, which can complete
  // convergence or free a slot for a farther peer in this same call.
  for (auto& c : candidates_) {
    if (c.state == State::Waiting && c.deadline <= now) {
      c.state = State::Failed;
      waiting_.erase(c.requestId);
      ++stats_.failures;
      events_.push_back(LookupEvent{LookupEvent::Kind::Failed, c.peer.id, {}, std::nullopt, {}});
    }
  }
  if (converged()) {
    finish(FinishReason::Converged);
    return out;
  }
  // Ask the closest peers not yet asked, among the k closest still in the
  // running, while there is room in flight.
  size_t inRunning = 0;
  for (auto& c : candidates_) {
    if (waiting_.size() >= config_.concurrency || inRunning >= config_.k) break;
    if (c.state == State::Failed) continue;
    // Waiting and Answered peers use up places too, failed ones do not. With k = 20 and the three
    // closest failed, the walk reaches as far as the 23rd candidate.
    ++inRunning;
    if (c.state != State::Heard) continue;
    c.state = State::Waiting;
    c.requestId = nextId_++;
    c.deadline = now + config_.requestTimeout;
    // The distance is kept rather than a pointer or index, since inserting and trimming candidates
    // shifts their positions.
    waiting_.emplace(c.requestId, c.distance);
    LookupRequest r;
    r.id = c.requestId;
    r.peer = c.peer.id;
    r.addrs = c.peer.addrs;
    r.message.type = kind_ == LookupKind::FindNode       ? MessageType::FindNode
                     : kind_ == LookupKind::GetProviders ? MessageType::GetProviders
                                                         : MessageType::GetValue;
    r.message.key = key_;
    out.push_back(std::move(r));
    ++stats_.requests;
  }
  // Nothing in flight here means the loop found nobody left to ask, while converged() has already
  // ruled out k answers.
  if (waiting_.empty()) finish(FinishReason::Exhausted);
  return out;
}

// Uses up the request id, so a second report for the same request finds nothing. The returned
// pointer is good only until candidates_ next changes.
Lookup::Candidate* Lookup::waitingFor(uint64_t requestId) {
  auto w = waiting_.find(requestId);
  if (w == waiting_.end()) return nullptr;
  KadId d = w->second;
  waiting_.erase(w);
  auto it = std::lower_bound(candidates_.begin(), candidates_.end(), d,
                             [](const Candidate& c, const KadId& x) { return c.distance < x; });
  if (it == candidates_.end() || it->distance != d || it->state != State::Waiting) return nullptr;
  return &*it;
}

void Lookup::onResponse(uint64_t requestId, const Message& answer, TimePoint now) {
  (void)now;
  if (finished_) return;
  Candidate* c = waitingFor(requestId);
  if (!c) return;
  c->state = State::Answered;
  ++stats_.answers;
  PeerId from = c->peer.id;  // `c` moves once new peers are learnt
  events_.push_back(LookupEvent{LookupEvent::Kind::Answered, from, {}, std::nullopt, {}});

  if (kind_ == LookupKind::GetProviders) {
    for (const auto& p : answer.providerPeers) {
      // Providers are deduplicated across all answers, so one named by several peers yields one
      // event, with the addresses from its first mention.
      if (p.id.empty() || p.id == self_ || providersSeen_.count(p.id)) continue;
      providersSeen_.insert(p.id);
      events_.push_back(LookupEvent{LookupEvent::Kind::Provider, p.id, p.addrs, std::nullopt, {}});
      if (providersSeen_.size() >= config_.maxProviders) {
        finish(FinishReason::Enough);
        return;
      }
    }
  }
  if (kind_ == LookupKind::GetValue && answer.record && !valuesFrom_.count(from)) {
    const Record& r = *answer.record;
    // The record must be for the key we asked about: a valid record under another key does not
    // count towards resiliency.
    if (std::equal(r.key.begin(), r.key.end(), key_.begin(), key_.end()) && validateRecord(r.key, r.value)) {
      valuesFrom_.insert(from);
      events_.push_back(LookupEvent{LookupEvent::Kind::Value, from, {}, Record{r.key, r.value, {}}, {}});
      if (valuesFrom_.size() >= config_.resiliency) {
        finish(FinishReason::Enough);
        return;
      }
    }
  }
  // Only the k closest of what one peer names can matter to us.
  std::vector<const Peer*> named;
  named.reserve(answer.closerPeers.size());
  for (const auto& p : answer.closerPeers) {
    if (!p.id.empty() && p.id != self_) named.push_back(&p);
  }
  // The cut is made only for longer lists, as partial_sort needs at least k elements. With 64
  // peers named and k = 20, the 20 closest are learnt and 44 are dropped.
  if (named.size() > config_.k) {
    std::vector<std::pair<KadId, const Peer*>> byDistance;
    byDistance.reserve(named.size());
    for (const Peer* p : named) byDistance.emplace_back(xorDistance(kadId(p->id), target_), p);
    std::partial_sort(byDistance.begin(), byDistance.begin() + long(config_.k), byDistance.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    named.clear();
    for (size_t i = 0; i < config_.k; ++i) named.push_back(byDistance[i].second);
  }
  for (const Peer* p : named) learn(*p);
}

// The candidate stays in the list as Failed, so while it is remembered, another peer naming it
// again does not cause a second request.
void Lookup::onFailure(uint64_t requestId, TimePoint now) {
  (void)now;
  if (finished_) return;
  Candidate* c = waitingFor(requestId);
  if (!c) return;
  c->state = State::Failed;
  ++stats_.failures;
  events_.push_back(LookupEvent{LookupEvent::Kind::Failed, c->peer.id, {}, std::nullopt, {}});
}

std::vector<LookupEvent> Lookup::takeEvents() { return std::exchange(events_, {}); }

// The earliest of the lookup's own limit and the limits of requests in flight; none once finished,
// as there is nothing left to expire.
std::optional<TimePoint> Lookup::nextDeadline() const {
  if (finished_) return std::nullopt;
  TimePoint next = deadline_;
  for (const auto& c : candidates_) {
    if (c.state == State::Waiting) next = std::min(next, c.deadline);
  }
  return next;
}

// Peers that failed or were not heard from are skipped, so after a time limit the result may have
// gaps in distance or hold fewer than k.
std::vector<Peer> Lookup::closestAnswered() const {
  std::vector<Peer> out;
  for (const auto& c : candidates_) {
    if (out.size() >= config_.k) break;
    if (c.state == State::Answered) out.push_back(c.peer);
  }
  return out;
}

}  // namespace p2p::kad
