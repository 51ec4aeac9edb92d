#pragma once
#include <memory>

#include "p2p/core/secure_conn.h"
#include "p2p/security/tls/tls_session.h"
#include "p2p/core/raw_conn.h"

namespace p2p::upgrader {

// Runs the libp2p TLS 1.3 handshake over `raw`; `received` and `prefix` as
// for secureWithNoise.
Task<Result<std::unique_ptr<SecureConn>>> secureWithTls(std::unique_ptr<RawConn> raw, tls::TlsOptions options,
                                                        Bytes received, Bytes prefix);

}  // namespace p2p::upgrader
