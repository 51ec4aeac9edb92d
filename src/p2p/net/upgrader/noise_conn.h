#pragma once
#include <memory>

#include "p2p/core/secure_conn.h"
#include "p2p/security/noise/noise_handshake.h"
#include "p2p/core/raw_conn.h"

namespace p2p::upgrader {

// Runs the Noise handshake over `raw`. `received` holds bytes already read
// from the peer (pipelined behind protocol negotiation); `prefix` is sent in
// the same write as our first handshake message, so answers to negotiation
// and the handshake share a packet.
Task<Result<std::unique_ptr<SecureConn>>> secureWithNoise(std::unique_ptr<RawConn> raw,
                                                          noise::NoiseConfig config, Bytes received,
                                                          Bytes prefix);

}  // namespace p2p::upgrader
