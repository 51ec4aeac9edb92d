#pragma once
// The relay's forwarding of one circuit: the initiator's hop stream and
// the target's stop stream joined, each direction through one buffer of
// the configured size, under the circuit's byte and time allowance. A side
// that does not read holds its direction at that one buffer (the writer
// waits for its flow-control window), so the relay never grows on its
// account. Past either limit both streams are reset.
#include <memory>

#include "p2p/core/connection.h"
#include "p2p/protocols/circuitv2/relay_resources.h"

namespace p2p::circuitv2 {

struct SpliceResult {
  uint64_t toTarget = 0, toInitiator = 0;  // bytes forwarded
  bool limitReached = false;               // bytes or time ran out
};

Task<SpliceResult> spliceCircuit(std::shared_ptr<Stream> initiator, std::shared_ptr<Stream> target,
                                 CircuitAllowance allowance, size_t bufferSize);

}  // namespace p2p::circuitv2
