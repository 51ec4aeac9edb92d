#pragma once
// The dialer speaks first in every handshake we answer (multistream-select
// before TLS or Noise), and an honest one does so as soon as its connect
// completes. A connection that has sent nothing by a short limit is judged
// silent and its handshake ends there, long before the limit for the whole
// handshake, so that it gives its pending-handshake slot back quickly.
#include <memory>
#include <string_view>

#include "p2p/base/context.h"
#include "p2p/core/raw_conn.h"

namespace p2p::upgrader {

inline constexpr std::string_view kSilentDialerId = "upgrader.silent_dialer";

// `raw` whose reads fail with kSilentDialerId when no byte has arrived by
// `deadline`; after the first byte, reads are the connection's own.
std::unique_ptr<RawConn> withFirstBytesDeadline(std::unique_ptr<RawConn> raw, Clock::time_point deadline);

}  // namespace p2p::upgrader
