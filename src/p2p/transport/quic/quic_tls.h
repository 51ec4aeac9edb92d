#pragma once
// The TLS 1.3 half of a QUIC connection: GnuTLS sessions wired to ngtcp2
// through its GnuTLS crypto helper (Debian ships no OpenSSL helper, and
// OpenSSL 3.0 has no QUIC API). The certificate is the one our TCP TLS
// builds with OpenSSL, loaded as DER; the peer's certificate is judged by
// the same OpenSSL-based check, from inside GnuTLS's verify callback.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/security/tls/certificate.h"

namespace p2p::quic {

inline constexpr std::string_view kAlpn = "libp2p";

// What the TLS glue needs of a connection. The GnuTLS session's pointer is
// the connection's ngtcp2_crypto_conn_ref, whose user_data is this.
class TlsPeer {
 public:
  virtual ngtcp2_conn* quicConnection() = 0;
  // Judges the peer's certificate chain; false fails the handshake.
  virtual bool acceptPeerCertificates(const gnutls_datum_t* chain, unsigned count) = 0;

 protected:
  ~TlsPeer() = default;
};

// GnuTLS credentials holding our certificate and key; shared by the
// sessions made while that certificate is current.
class TlsCredentials {
 public:
  static Result<std::shared_ptr<TlsCredentials>> make(std::shared_ptr<const tls::TlsCertificate> cert);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }
  // The session priorities, parsed once rather than per handshake.
  gnutls_priority_t priorities() const { return priorities_; }
  const tls::TlsCertificate& certificate() const { return *cert_; }

 private:
  TlsCredentials() = default;
  std::shared_ptr<const tls::TlsCertificate> cert_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priorities_ = nullptr;
};

// A GnuTLS session configured for QUIC, ALPN "libp2p", TLS 1.3 only; a
// server requires the client's certificate.
class TlsSessionHandle {
 public:
  static Result<std::unique_ptr<TlsSessionHandle>> make(bool server, std::shared_ptr<TlsCredentials> credentials,
                                                        ngtcp2_crypto_conn_ref* ref);
  ~TlsSessionHandle();
  TlsSessionHandle(const TlsSessionHandle&) = delete;
  TlsSessionHandle& operator=(const TlsSessionHandle&) = delete;
  gnutls_session_t get() const { return session_; }

 private:
  TlsSessionHandle() = default;
  std::shared_ptr<TlsCredentials> credentials_;
  gnutls_session_t session_ = nullptr;
};

// The random bytes QUIC needs (connection IDs, reset tokens).
void randomBytes(uint8_t* out, size_t n);

}  // namespace p2p::quic
