#pragma once
// What the TLS session needs of a certificate beyond the public header:
// the OpenSSL objects, and verification of a certificate OpenSSL parsed.
#include <mutex>
#include <optional>
#include <utility>

#include "p2p/security/tls/certificate.h"
#include "p2p/security/tls/ossl.h"

namespace p2p::tls {

struct TlsCertificate::Impl {
  ossl::X509Ptr cert;
  ossl::PKey key;
  // The sessions' context with this certificate and key loaded, made on
  // first use: loading them into every connection's SSL object costs a
  // key comparison and a copy of the certificate state each time.
  mutable std::once_flag contextOnce;
  mutable ossl::SslCtx context;
};

// verifyCertificate() for a certificate already decoded.
Result<crypto::PublicKey> verifyX509(X509* cert, int64_t now);

// The validity window in Unix seconds; nothing when a time is malformed.
std::optional<std::pair<int64_t, int64_t>> validityOf(const X509* cert);

}  // namespace p2p::tls
