#include "p2p/protocols/holepunch/request_limiter.h"

namespace p2p::holepunch {

void RequestLimiter::forgetOld(PeerHistory& h, Clock::time_point now) const {
  while (!h.starts.empty() && now - h.starts.front() >= limits_.window) h.starts.pop_front();
}

bool RequestLimiter::admit(const PeerId& peer, Clock::time_point now) {
  if (running_ >= limits_.concurrent) return false;
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= limits_.peersTracked) {
      for (auto p = peers_.begin(); p != peers_.end();) {
        forgetOld(p->second, now);
        p = p->second.starts.empty() && !p->second.active ? peers_.erase(p) : std::next(p);
      }
      if (peers_.size() >= limits_.peersTracked) return false;
    }
    it = peers_.emplace(peer, PeerHistory{}).first;
  }
  auto& h = it->second;
  forgetOld(h, now);
  if (h.active || h.starts.size() >= limits_.perPeer) return false;
  h.starts.push_back(now);
  h.active = true;
  ++running_;
  return true;
}

void RequestLimiter::finish(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.active) return;
  it->second.active = false;
  --running_;
}

}  // namespace p2p::holepunch
