#pragma once
// Our addresses as peers see them, from identify. An address seen by enough
// distinct peers is advertised with our listen port.
#include <map>
#include <set>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::host {

struct ObservedAddrs {
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kConfirmations = 2;
  static constexpr Clock::duration kLifetime = std::chrono::minutes(30);
  struct Entry {
    std::set<PeerId> observers;
    Clock::time_point lastSeen;
  };
  std::map<Multiaddr, Entry> entries;  // keyed by the thin-waist address (ip + tcp port)
  // Returns true when `addr` became confirmed by this observation.
  bool observe(const Multiaddr& addr, const PeerId& observer, Clock::time_point now);
  std::vector<Multiaddr> confirmed(Clock::time_point now) const;
};

}  // namespace p2p::host
