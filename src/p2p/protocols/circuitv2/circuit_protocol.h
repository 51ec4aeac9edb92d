#pragma once
// The two halves of Circuit Relay v2: clients speak hop to a relay (to
// reserve a slot or to be connected through it), and the relay speaks stop
// to the reserved peer to hand it the incoming circuit.
#include <string_view>

namespace p2p::circuitv2 {

inline constexpr std::string_view kHopProtocolId = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocolId = "/libp2p/circuit/relay/0.2.0/stop";

}  // namespace p2p::circuitv2
