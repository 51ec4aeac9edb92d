#pragma once
// The validity window of a peer's certificate, for the host's memory of
// verified certificates (security/tls/verified_certificates.h).
#include <cstdint>
#include <optional>
#include <utility>

#include "p2p/base/bytes.h"

namespace p2p::quic {

// The validity window of a DER certificate (GnuTLS parses it in a
// fraction of OpenSSL 3's time); nothing when it does not parse.
std::optional<std::pair<int64_t, int64_t>> validityOf(BytesView der);

}  // namespace p2p::quic
