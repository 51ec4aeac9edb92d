#pragma once
// What a client makes of a relay's answer to RESERVE: the slot, once the
// answer says OK, carries a reservation that has not ended, and its voucher
// is the relay's own, for us, still valid.
#include "p2p/base/result.h"
#include "p2p/core/connection.h"
#include "p2p/protocols/circuitv2/circuit_message.h"
#include "p2p/protocols/circuitv2/reserver.h"
#include "p2p/protocols/circuitv2/voucher.h"

namespace p2p::circuitv2 {

// The relay answered, but not with a slot (its status is in the text).
inline constexpr std::string_view kErrRefused = "circuitv2.refused";

Result<GrantedReservation> acceptReservation(const HopMessage& answer, const PeerId& relay, const PeerId& self,
                                             WallClock::time_point now);

// The limits of a connection through `relay`, as it announced them (js's
// milliseconds read as such). A relayed connection is limited even when
// the relay announced nothing: the relay may still end it at any time.
ConnectionLimits limitsOf(const std::optional<Limit>& limit, const PeerId& relay);

}  // namespace p2p::circuitv2
