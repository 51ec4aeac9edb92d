#include <openssl/pem.h>

#include "p2p/security/tls/certificate_impl.h"

namespace p2p::tls {

Result<Bytes> TlsCertificate::privateKeyPkcs8Der() const {
  // i2d_PrivateKey writes the type-specific form for some key types;
  // PKCS#8 is the one form every TLS library reads.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, ossl::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(
      EVP_PKEY2PKCS8(impl_->key.get()));
  if (!info) return fail("tls: cannot export the certificate key: " + ossl::takeErrorText());
  unsigned char* out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (len <= 0) return fail("tls: cannot encode the certificate key: " + ossl::takeErrorText());
  Bytes der(out, out + len);
  OPENSSL_clear_free(out, size_t(len));
  return der;
}

}  // namespace p2p::tls
