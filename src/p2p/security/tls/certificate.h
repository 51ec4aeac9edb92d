#pragma once
// The self-signed X.509 certificate that carries a host's identity over
// TLS: an ephemeral certificate key (never the identity key) signs the
// certificate, and the libp2p extension binds that certificate key to the
// identity key (see signed_key.h).
#include <cstdint>
#include <memory>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"

namespace p2p::tls {

// Seconds since the Unix epoch by the system clock.
int64_t currentUnixTime();

// Larger than any certificate a libp2p peer sends (about 0.5 KiB with an
// EC key, 1.5 KiB with an RSA-4096 identity); bigger input is refused.
inline constexpr size_t kMaxCertificateSize = 16 * 1024;

enum class CertificateKeyType { P256, Ed25519 };

struct CertificateOptions {
  // P-256 is the key type every libp2p stack can verify.
  CertificateKeyType keyType = CertificateKeyType::P256;
  // Validity window in Unix seconds; zero means "now - 1 hour" (a peer whose
  // clock runs a little behind still accepts it) and "now + 365 days".
  int64_t notBefore = 0;
  int64_t notAfter = 0;
  // Marks the libp2p extension critical, so a stack that does not know it
  // refuses the certificate instead of ignoring the identity.
  bool criticalExtension = true;
};

class TlsCertificate {
 public:
  struct Impl;  // the OpenSSL certificate and its private key

  // A fresh certificate key and certificate for `identity`.
  static Result<std::shared_ptr<const TlsCertificate>> generate(
      const crypto::PrivateKey& identity, const CertificateOptions& options = {},
      int64_t now = currentUnixTime());
  // Any DER certificate with the PKCS#8 DER of its private key, unchecked
  // beyond the key matching the certificate: lets tests and tools present
  // certificates this host would never make.
  static Result<std::shared_ptr<const TlsCertificate>> fromDer(BytesView certificateDer,
                                                               BytesView privateKeyPkcs8Der);

  const Bytes& der() const { return der_; }
  // The certificate key as PKCS#8 DER, for TLS stacks other than OpenSSL
  // (the QUIC transport's GnuTLS sessions present the same certificate).
  Result<Bytes> privateKeyPkcs8Der() const;
  int64_t notAfter() const { return notAfter_; }
  const Impl& impl() const { return *impl_; }

  explicit TlsCertificate(std::shared_ptr<const Impl> impl, Bytes der, int64_t notAfter)
      : impl_(std::move(impl)), der_(std::move(der)), notAfter_(notAfter) {}

 private:
  std::shared_ptr<const Impl> impl_;
  Bytes der_;
  int64_t notAfter_ = 0;
};

// Checks a peer's certificate at time `now` and returns the identity key it
// authenticates: one well-formed certificate of at most kMaxCertificateSize
// bytes, inside its validity window, validly self-signed, without unique
// IDs, without critical extensions other than understood ones, carrying
// exactly one libp2p extension whose identity signature verifies.
// Errors carry kBadCertificateId.
Result<crypto::PublicKey> verifyCertificate(BytesView certificateDer, int64_t now);

}  // namespace p2p::tls
