#pragma once
// When to ask the gateway for each port mapping, and what holds now:
// the policy of the port mapper, apart from its I/O (times are given).
//
//  - A wanted mapping is asked for at once, and asked for again (renewed)
//    at half its lease, so one lost answer still leaves time for another
//    try before the lease ends. A lease that never ends is renewed every
//    kPermanentRefresh all the same: a gateway that restarted forgets it.
//  - A refusal or a silent gateway: tried again after kFirstRetry, then
//    twice as long each time up to kMaxRetry; while an earlier lease
//    still runs, sooner, at half of what is left of it.
//  - A mapping counts (is active) from its grant until its lease ends,
//    also while a renewal is under way or has failed.
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/net/nat/gateway.h"

namespace p2p::nat {

struct MappingKey {
  Protocol protocol;
  uint16_t internalPort;
  auto operator<=>(const MappingKey&) const = default;
};

struct ActiveMapping {
  MappingKey key;
  uint16_t externalPort;
  std::optional<Clock::time_point> expiry;  // none: no end
};

class MappingSchedule {
 public:
  static constexpr std::chrono::seconds kLease{3600};
  static constexpr Clock::duration kPermanentRefresh = std::chrono::minutes(20);
  static constexpr Clock::duration kMinRenewal = std::chrono::seconds(5);
  static constexpr Clock::duration kFirstRetry = std::chrono::minutes(1);
  static constexpr Clock::duration kMaxRetry = std::chrono::minutes(30);

  // The mappings to hold; new ones are due at once, others are forgotten
  // (the gateway's lease runs out by itself).
  void want(const std::vector<MappingKey>& keys, Clock::time_point now);
  // The mappings to ask for now, with the external port to ask for (the
  // one granted before, or the internal port). Each is then in flight
  // and not due again until its answer is given.
  struct Request {
    MappingKey key;
    uint16_t externalPort;
  };
  std::vector<Request> due(Clock::time_point now);
  void granted(const MappingKey& key, Grant grant, Clock::time_point now);
  void failed(const MappingKey& key, Clock::time_point now);
  // The next time something is due; none while all are in flight.
  std::optional<Clock::time_point> nextWake() const;
  std::vector<ActiveMapping> active(Clock::time_point now) const;

 private:
  struct State {
    uint16_t externalPort = 0;  // 0: never granted
    std::optional<Clock::time_point> expiry;
    Clock::time_point next;
    bool inFlight = false;
    unsigned failures = 0;
  };
  std::map<MappingKey, State> states_;
};

}  // namespace p2p::nat
