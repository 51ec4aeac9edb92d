/*
 * Builds the GnuTLS credentials and sessions that carry the handshake for ngtcp2. Credentials are
 * made from our certificate and kept alive by the sessions that use them. Each session's pointer
 * holds an ngtcp2_crypto_conn_ref, through which the verify callback and ngtcp2's helper reach the
 * connection as a TlsPeer. That ref is stored by address, so it must outlive the session.
 */
#include "p2p/transport/quic/quic_tls.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace p2p::quic {
namespace {

Error gnutlsError(std::string_view what, int rv) {
  return Error("quic: " + std::string(what) + ": " + gnutls_strerror(rv));
}

// GnuTLS calls this during the handshake, and a nonzero result aborts it. If the peer presented no
// certificate, the TlsPeer is still asked, with a null chain and a count of 0.
int verifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref || !ref->user_data) return -1;
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  // The void pointer gets no base-class adjustment here, so user_data must have been stored as a
  // TlsPeer*, not as a pointer to the derived class.
  return static_cast<TlsPeer*>(ref->user_data)->acceptPeerCertificates(chain, chain ? count : 0) ? 0 : -1;
}

ngtcp2_conn* connOfRef(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TlsPeer*>(ref->user_data)->quicConnection();
}

// TLS 1.3 only; AES-GCM first, which the CPU accelerates (ChaCha20 costs
// several times more per byte where it does).
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

}  // namespace

void randomBytes(uint8_t* out, size_t n) {
  // Only fails when the system's random source does, which nothing here
  // could recover from.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, n) != 0) std::abort();
}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::make(std::shared_ptr<const tls::TlsCertificate> cert) {
  auto key = cert->privateKeyPkcs8Der();
  if (!key) return key.error();
  std::shared_ptr<TlsCredentials> out(new TlsCredentials());
  out->cert_ = cert;
  // From here on `out` owns what is allocated, so an early return frees it through the destructor.
  if (int rv = gnutls_certificate_allocate_credentials(&out->cred_); rv != 0)
    return gnutlsError("credentials", rv);
  gnutls_datum_t certDatum{const_cast<uint8_t*>(cert->der().data()), unsigned(cert->der().size())};
  gnutls_datum_t keyDatum{key->data(), unsigned(key->size())};
  int rv = gnutls_certificate_set_x509_key_mem2(out->cred_, &certDatum, &keyDatum, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
  // Wipes the private key before rv is checked, so the failure path clears it too. Unlike a plain
  // memset, this call is not optimised away.
  gnutls_memset(key->data(), 0, key->size());
  if (rv < 0) return gnutlsError("loading the certificate", rv);
  gnutls_certificate_set_verify_function(out->cred_, verifyPeer);
  if (int r = gnutls_priority_init(&out->priorities_, kPriorities, nullptr); r != 0)
    return gnutlsError("priorities", r);
  return out;
}

TlsCredentials::~TlsCredentials() {
  if (priorities_) gnutls_priority_deinit(priorities_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::unique_ptr<TlsSessionHandle>> TlsSessionHandle::make(bool server,
                                                                 std::shared_ptr<TlsCredentials> credentials,
                                                                 ngtcp2_crypto_conn_ref* ref) {
  std::unique_ptr<TlsSessionHandle> out(new TlsSessionHandle());
  out->credentials_ = std::move(credentials);
  // QUIC does not use the TLS EndOfEarlyData message, hence the last flag.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&out->session_, flags); rv != 0) return gnutlsError("session", rv);
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(out->session_)
                  : ngtcp2_crypto_gnutls_configure_client_session(out->session_);
  if (rv != 0) return Error("quic: configuring the TLS session for QUIC failed");
  if (int r = gnutls_priority_set(out->session_, out->credentials_->priorities()); r != 0)
    return gnutlsError("priorities", r);
  if (int r = gnutls_credentials_set(out->session_, GNUTLS_CRD_CERTIFICATE, out->credentials_->get()); r != 0)
    return gnutlsError("credentials", r);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())), unsigned(kAlpn.size())};
  // Mandatory ALPN makes the handshake fail when the peers share no protocol.
  if (int r = gnutls_alpn_set_protocols(out->session_, &alpn, 1, GNUTLS_ALPN_MANDATORY); r != 0)
    return gnutlsError("ALPN", r);
  if (server) gnutls_certificate_server_set_request(out->session_, GNUTLS_CERT_REQUIRE);
  ref->get_conn = connOfRef;
  gnutls_session_set_ptr(out->session_, ref);
  return out;
}

// The session refers to the credentials without owning them; this body runs before credentials_ is
// released, so they are still there during deinit.
TlsSessionHandle::~TlsSessionHandle() {
  if (session_) gnutls_deinit(session_);
}

}  // namespace p2p::quic
