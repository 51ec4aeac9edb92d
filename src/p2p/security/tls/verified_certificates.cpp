/*
 * Keeps the identities of certificates that passed their check in a hash map by digest, with a
 * queue of the same digests whose front is evicted first. The overloads taking DER bytes only hash
 * them and call the digest ones. Lookups leave the queue as it is, so eviction goes by insertion,
 * not by use.
 */
#include "p2p/security/tls/verified_certificates.h"

#include <algorithm>

namespace p2p::tls {

std::optional<VerifiedCertificates::Verified> VerifiedCertificates::find(BytesView der, int64_t now) const {
  return find(crypto::sha256(der), now);
}

std::optional<VerifiedCertificates::Verified> VerifiedCertificates::find(const crypto::Sha256Digest& digest,
                                                                         int64_t now) const {
  auto it = entries_.find(digest);
  if (it == entries_.end() || now < it->second.notBefore || now > it->second.notAfter) return std::nullopt;
  return it->second.verified;
}

void VerifiedCertificates::remember(BytesView der, crypto::PublicKey key, int64_t now, int64_t notBefore,
                                    int64_t notAfter) {
  remember(crypto::sha256(der), std::move(key), now, notBefore, notAfter);
}

void VerifiedCertificates::remember(const crypto::Sha256Digest& digest, crypto::PublicKey key, int64_t now,
                                    int64_t notBefore, int64_t notAfter) {
  if (entries_.count(digest)) return;
  if (order_.size() >= kCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  // Derived before `key` is moved into the entry.
  PeerId peer = key.peerId();
  // Checked at 1000 and valid to 9000, a certificate is held to min(9000, 4600) = 4600.
  entries_.emplace(digest, Entry{{std::move(key), std::move(peer)}, notBefore, std::min(notAfter, now + kMaxTrust)});
  order_.push_back(digest);
}

}  // namespace p2p::tls
