#pragma once
// What a client holds after a relay granted it a slot, and the one call
// that asks for it. Automatic relay and the daemon's standing reservation
// both go through `Reserver`, so they can be driven in tests without a relay.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/base/result.h"
#include "p2p/base/stream.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::circuitv2 {

struct GrantedReservation {
  PeerId relay;
  // Wall-clock end of the slot, whole seconds, as the relay granted it.
  std::chrono::sys_seconds expires;
  // The relay's public addresses, each ending in "/p2p/<relay>/p2p-circuit".
  std::vector<Multiaddr> relayedAddrs;
  // Per relayed connection, as the relay announced them; none means unlimited.
  std::optional<std::chrono::seconds> durationLimit;
  std::optional<uint64_t> dataLimit;
};

class Reserver {
 public:
  virtual ~Reserver() = default;
  // Connects to the relay if needed and reserves (or renews) a slot; the
  // voucher is checked before success is reported.
  virtual Task<Result<GrantedReservation>> reserve(Context ctx, PeerInfo relay) = 0;
};

}  // namespace p2p::circuitv2
