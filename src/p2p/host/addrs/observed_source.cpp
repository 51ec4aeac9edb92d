#include "p2p/host/addrs/observed_source.h"

#include <algorithm>

namespace p2p::addrs {
namespace {

// ip4|ip6 / tcp, or ip4|ip6 / udp / quic-v1: the shapes we listen on.
bool sameShape(const std::vector<Component>& a, const std::vector<Component>& b) {
  if (a.size() != b.size() || a.empty() || a[0].code() != b[0].code()) return false;
  for (size_t i = 1; i < a.size(); ++i)
    if (a[i].code() != b[i].code()) return false;
  return true;
}

bool listenShape(const std::vector<Component>& c) {
  if (c.empty() || (c[0].code() != proto::IP4 && c[0].code() != proto::IP6)) return false;
  if (c.size() == 2) return c[1].code() == proto::TCP;
  return c.size() == 3 && c[1].code() == proto::UDP && c[2].code() == proto::QUIC_V1;
}

}  // namespace

std::optional<Multiaddr> thinWaist(const Multiaddr& observed, const std::vector<Multiaddr>& listen) {
  auto c = observed.components();
  if (!listenShape(c)) return std::nullopt;
  for (auto& l : listen) {
    auto lc = l.components();
    if (!sameShape(c, lc)) continue;
    lc[0] = c[0];  // their view of our IP, our port
    return Multiaddr::fromComponents(lc);
  }
  return std::nullopt;
}

void ObservedSource::expire(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();)
    it = now - it->second.lastSeen > kLifetime ? entries_.erase(it) : std::next(it);
}

size_t ObservedSource::shareOf(const PeerId& observer) const {
  size_t n = 0;
  for (auto& [a, e] : entries_) n += e.observers.count(observer);
  return n;
}

bool ObservedSource::observe(const Multiaddr& observed, const PeerId& observer, Clock::time_point now) {
  auto mapped = thinWaist(observed, listen_ ? listen_() : std::vector<Multiaddr>{});
  return mapped && observeMapped(*mapped, observer, now);
}

bool ObservedSource::observeMapped(const Multiaddr& addr, const PeerId& observer, Clock::time_point now) {
  expire(now);
  auto it = entries_.find(addr);
  bool known = it != entries_.end() && it->second.observers.count(observer);
  // A peer's word on a new address counts only within its share.
  if (!known && shareOf(observer) >= kMaxPerObserver) return false;
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) return false;
    it = entries_.emplace(addr, Entry{}).first;
  }
  bool wasConfirmed = it->second.observers.size() >= kConfirmations;
  if (it->second.observers.size() < kMaxObserversKept) it->second.observers.insert(observer);
  it->second.lastSeen = now;
  return !wasConfirmed && it->second.observers.size() >= kConfirmations;
}

std::vector<Multiaddr> ObservedSource::addrs(Clock::time_point now) {
  std::vector<Multiaddr> out;
  for (auto& [a, e] : entries_)
    if (e.observers.size() >= kConfirmations && now - e.lastSeen <= kLifetime) out.push_back(a);
  return out;
}

}  // namespace p2p::addrs
