#include "qivpeer/registry.h"

#include "qivpeer/relay_candidates.h"

namespace qiv {

void Registry::record(const p2p::PeerId& id) {
  std::lock_guard lock(mu);
  auto now = now_();
  // Only entries past the window are dropped; one exactly 90 s old is
  // stale but stays until it is older still.
  std::erase_if(verified, [&](const auto& e) { return now - e.second > freshnessWindow; });
  auto it = verified.find(id);
  if (it != verified.end()) {
    it->second = now;
    return;
  }
  if (verified.size() >= maxVerifiedPeers) return;
  verified.emplace(id, now);
}

bool Registry::verifiedRecently(const p2p::PeerId& id) const {
  std::lock_guard lock(mu);
  auto it = verified.find(id);
  return it != verified.end() && isFresh(it->second, now_());
}

std::vector<p2p::PeerId> Registry::freshIds() const {
  std::lock_guard lock(mu);
  auto now = now_();
  std::vector<p2p::PeerId> out;
  for (const auto& [id, at] : verified)
    if (isFresh(at, now)) out.push_back(id);
  return out;
}

RememberFn makeRemember(RelayCandidates& candidates, p2p::host::Host& host, Registry& registry) {
  return [&candidates, &host, &registry](const p2p::PeerId& id) {
    // The candidate list has a lock of its own; it is never taken while
    // the registry's is held.
    candidates.learn(host, id);
    registry.record(id);
  };
}

}  // namespace qiv
