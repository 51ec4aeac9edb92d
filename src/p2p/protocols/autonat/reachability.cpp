/*
 * Turns servers' dial-back answers into a reachability verdict and decides when to ask again and
 * whom. A round picks servers and remembers when each was asked; their answers come back through
 * record(), which updates the window, the verdict and its confidence, and sets the time of the
 * next check anew. Changed addresses or a newly seen server can only bring that time forward.
 */
#include "p2p/protocols/autonat/reachability.h"

#include <algorithm>

namespace p2p::autonat {

Observation observationOf(const Result<DialResponse>& answer) {
  if (!answer) return Observation::NoOpinion;
  switch (answer->status) {
    case ResponseStatus::Ok:
      return Observation::Reachable;
    case ResponseStatus::DialError:
      return Observation::Unreachable;
    default:
      return Observation::NoOpinion;
  }
}

std::optional<Reachability> ReachabilityTracker::record(const PeerId& server, Observation o, TimePoint now) {
  if (o == Observation::NoOpinion) return std::nullopt;
  auto same = std::find_if(window_.begin(), window_.end(), [&](const Answer& a) { return a.server == server; });
  // Erasing and appending makes a server's repeated answer count once and moves it to the newest
  // end.
  if (same != window_.end()) window_.erase(same);
  window_.push_back(Answer{server, o == Observation::Reachable});
  if (window_.size() > kWindow) window_.pop_front();

  size_t yes = size_t(std::count_if(window_.begin(), window_.end(), [](const Answer& a) { return a.reachable; }));
  size_t no = window_.size() - yes;
  Reachability before = verdict_;
  // With 4 yes and 3 no, a Public verdict stands with confidence 1; at 3 yes and 5 no it turns
  // Private with confidence 2. The two conditions cannot both hold.
  if (yes >= kRequired && yes > no) verdict_ = Reachability::Public;
  if (no >= kRequired && no > yes) verdict_ = Reachability::Private;
  size_t agree = verdict_ == Reachability::Public ? yes : verdict_ == Reachability::Private ? no : 0;
  size_t disagree = verdict_ == Reachability::Public ? no : verdict_ == Reachability::Private ? yes : 0;
  // After an address change the kept verdict may be outvoted, say Public with 0 yes and 1 no; the
  // unsigned difference would wrap, so it is floored at 0.
  confidence_ = agree > disagree ? agree - disagree : 0;
  reschedule(now);
  if (verdict_ != before) return verdict_;
  return std::nullopt;
}

void ReachabilityTracker::addressesChanged(TimePoint now) {
  window_.clear();
  asked_.clear();  // the servers asked about the old addresses may be asked again
  confidence_ = 0;
  nextCheck_ = std::min(nextCheck_, now + schedule_.afterAddressChange);
}

void ReachabilityTracker::serverAppeared(TimePoint now) {
  if (!lastRoundEmpty_) return;
  lastRoundEmpty_ = false;
  nextCheck_ = std::min(nextCheck_, now + schedule_.afterServerAppeared);
}

void ReachabilityTracker::reschedule(TimePoint now) {
  Duration wait = verdict_ != Reachability::Unknown && confidence_ >= kRequired ? schedule_.recheck : schedule_.retry;
  nextCheck_ = now + wait;
}

std::vector<PeerId> ReachabilityTracker::startRound(const std::vector<PeerId>& servers, TimePoint now) {
  std::vector<PeerId> chosen;
  if (now < nextCheck_) return chosen;
  while (!asked_.empty() && now - asked_.front().second >= schedule_.serverCooldown) asked_.pop_front();
  for (const auto& s : servers) {
    if (chosen.size() >= kServersPerRound) break;
    bool recent = std::any_of(asked_.begin(), asked_.end(), [&](const auto& a) { return a.first == s; });
    if (recent || std::find(chosen.begin(), chosen.end(), s) != chosen.end()) continue;
    chosen.push_back(s);
    asked_.emplace_back(s, now);
  }
  // An empty round arms serverAppeared(), which otherwise does nothing.
  lastRoundEmpty_ = chosen.empty();
  reschedule(now);
  return chosen;
}

}  // namespace p2p::autonat
