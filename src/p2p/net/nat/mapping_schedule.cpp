/*
 * Keeps one state per wanted mapping and decides when each is asked for. The caller sets the keys
 * with want, sends what due returns and reports answers through granted or failed, which clear the
 * in-flight mark and set the next time; nextWake then tells when to call due again.
 */
#include "p2p/net/nat/mapping_schedule.h"

#include <algorithm>

namespace p2p::nat {

void MappingSchedule::want(const std::vector<MappingKey>& keys, Clock::time_point now) {
  std::erase_if(states_, [&](const auto& kv) { return std::find(keys.begin(), keys.end(), kv.first) == keys.end(); });
  for (const auto& k : keys)
    if (!states_.contains(k)) states_[k].next = now;
}

std::vector<MappingSchedule::Request> MappingSchedule::due(Clock::time_point now) {
  std::vector<Request> out;
  for (auto& [key, s] : states_) {
    if (s.inFlight || s.next > now) continue;
    s.inFlight = true;
    // The port of an expired lease is still asked for, since failed leaves it in place.
    out.push_back({key, s.externalPort ? s.externalPort : key.internalPort});
  }
  return out;
}

void MappingSchedule::granted(const MappingKey& key, Grant grant, Clock::time_point now) {
  auto it = states_.find(key);
  if (it == states_.end()) return;  // no longer wanted
  auto& s = it->second;
  s.inFlight = false;
  s.failures = 0;
  s.externalPort = grant.externalPort;
  if (grant.lease.count() == 0) {
    s.expiry.reset();
    s.next = now + kPermanentRefresh;
  } else {
    s.expiry = now + grant.lease;
    // A 3600 s lease renews after 1800 s, a 6 s lease after 5 s, not 3.
    s.next = now + std::max<Clock::duration>(grant.lease / 2, kMinRenewal);
  }
}

void MappingSchedule::failed(const MappingKey& key, Clock::time_point now) {
  auto it = states_.find(key);
  if (it == states_.end()) return;
  auto& s = it->second;
  s.inFlight = false;
  Clock::duration wait = kFirstRetry;
  // One minute doubles per earlier failure: 8 after three, 32 cut to 30 after five. Stopping at
  // the cap keeps the product from overflowing.
  for (unsigned i = 0; i < s.failures && wait < kMaxRetry; ++i) wait *= 2;
  wait = std::min(wait, kMaxRetry);
  ++s.failures;
  // With 10 minutes of lease left, a wait of 8 becomes 5.
  if (s.expiry && *s.expiry > now) wait = std::min(wait, std::max<Clock::duration>((*s.expiry - now) / 2, kMinRenewal));
  s.next = now + wait;
}

std::optional<Clock::time_point> MappingSchedule::nextWake() const {
  std::optional<Clock::time_point> out;
  for (const auto& [key, s] : states_)
    if (!s.inFlight && (!out || s.next < *out)) out = s.next;
  return out;
}

std::vector<ActiveMapping> MappingSchedule::active(Clock::time_point now) const {
  std::vector<ActiveMapping> out;
  for (const auto& [key, s] : states_) {
    if (s.externalPort == 0 || (s.expiry && *s.expiry <= now)) continue;
    out.push_back({key, s.externalPort, s.expiry});
  }
  return out;
}

}  // namespace p2p::nat
