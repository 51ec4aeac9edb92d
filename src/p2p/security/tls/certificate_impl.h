#pragma once
// What the TLS session needs of a certificate beyond the public header:
// the OpenSSL objects, and verification of a certificate OpenSSL parsed.
#include "p2p/security/tls/certificate.h"
#include "p2p/security/tls/ossl.h"

namespace p2p::tls {

struct TlsCertificate::Impl {
  ossl::X509Ptr cert;
  ossl::PKey key;
};

// verifyCertificate() for a certificate already decoded.
Result<crypto::PublicKey> verifyX509(X509* cert, int64_t now);

}  // namespace p2p::tls
