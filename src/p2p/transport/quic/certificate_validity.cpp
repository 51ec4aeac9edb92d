/*
 * Reads a certificate's activation and expiration times through GnuTLS as Unix seconds, without
 * checking its signature or comparing the window with the present time.
 */
#include "p2p/transport/quic/certificate_validity.h"

#include <gnutls/x509.h>

namespace p2p::quic {

std::optional<std::pair<int64_t, int64_t>> validityOf(BytesView der) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) != 0) return std::nullopt;
  gnutls_datum_t d{const_cast<uint8_t*>(der.data()), unsigned(der.size())};
  std::optional<std::pair<int64_t, int64_t>> out;
  if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) == 0) {
    time_t from = gnutls_x509_crt_get_activation_time(crt), to = gnutls_x509_crt_get_expiration_time(crt);
    // GnuTLS returns -1 for a time it cannot read; one such bound discards both.
    if (from != time_t(-1) && to != time_t(-1)) out.emplace(int64_t(from), int64_t(to));
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

}  // namespace p2p::quic
