#include "p2p/security/tls/host_certificate.h"

namespace p2p::tls {

Result<std::shared_ptr<const TlsCertificate>> HostCertificate::current(int64_t now) {
  std::lock_guard lock(mutex_);
  // A clock set back behind the issue time also renews: the certificate's
  // window starts an hour before it was made, and might not cover `now`.
  bool usable = cert_ && now < cert_->notAfter() - renewBefore_ && now >= issuedAt_;
  if (!usable) {
    auto fresh = TlsCertificate::generate(identity_, {}, now);
    if (!fresh) return fresh.error();
    cert_ = std::move(*fresh);
    issuedAt_ = now;
  }
  return cert_;
}

}  // namespace p2p::tls
