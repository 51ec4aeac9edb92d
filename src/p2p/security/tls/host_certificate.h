#pragma once
// One certificate for all of a host's connections, renewed before it runs
// out: a fresh certificate per connection costs about as much as the rest
// of the handshake, and its key adds nothing a per-host key does not (the
// identity signature, not the certificate key, is what proves the peer).
#include <cstdint>
#include <memory>
#include <mutex>

#include "p2p/crypto/keys.h"
#include "p2p/security/tls/certificate.h"

namespace p2p::tls {

class HostCertificate {
 public:
  // Renewed once less than `renewBefore` seconds of validity are left.
  explicit HostCertificate(crypto::PrivateKey identity, int64_t renewBefore = 30LL * 24 * 60 * 60)
      : identity_(std::move(identity)), renewBefore_(renewBefore) {}

  // The certificate to present at `now`; safe to call from any thread.
  Result<std::shared_ptr<const TlsCertificate>> current(int64_t now = currentUnixTime());

 private:
  const crypto::PrivateKey identity_;
  const int64_t renewBefore_;
  std::mutex mutex_;
  std::shared_ptr<const TlsCertificate> cert_;
  int64_t issuedAt_ = 0;
};

}  // namespace p2p::tls
