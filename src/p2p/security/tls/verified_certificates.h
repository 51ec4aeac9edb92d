#pragma once
// Peers present the same certificate on every connection (one per host,
// renewed rarely), and checking its libp2p extension and self-signature
// is a good share of a handshake's CPU time: outcomes are remembered by
// the SHA-256 of the exact certificate bytes. Only successes are kept,
// each with its validity window, which is checked again on every use.
//
// What this saves is the certificate check alone: the handshake still has
// the peer prove it holds the certificate key (TLS CertificateVerify), so
// a peer replaying someone's certificate gains nothing from the memory.
//
// One per host, shared by its TCP and QUIC transports and used only from
// the host's executor: nothing here locks.
#include <array>
#include <cstring>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "p2p/base/bytes.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/sha256.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::tls {

class VerifiedCertificates {
 public:
  // An entry is a digest, the identity key and its peer ID: well under a
  // KiB even for an RSA-4096 identity, so the whole memory stays small.
  static constexpr size_t kCapacity = 256;
  // Checked afresh at least this often, whatever the certificate says.
  static constexpr int64_t kMaxTrust = 60 * 60;

  struct Verified {
    crypto::PublicKey key;
    PeerId peer;
  };

  // The identity of a certificate verified before, if `now` (Unix seconds)
  // is inside its validity window and less than kMaxTrust past its check.
  std::optional<Verified> find(BytesView der, int64_t now) const;
  std::optional<Verified> find(const crypto::Sha256Digest& digest, int64_t now) const;
  // Remembers a certificate verified at `now`, valid from notBefore to
  // notAfter; the oldest entry goes once kCapacity are held.
  void remember(BytesView der, crypto::PublicKey key, int64_t now, int64_t notBefore, int64_t notAfter);
  void remember(const crypto::Sha256Digest& digest, crypto::PublicKey key, int64_t now, int64_t notBefore,
                int64_t notAfter);
  size_t size() const { return entries_.size(); }

 private:
  struct DigestHash {
    size_t operator()(const crypto::Sha256Digest& d) const {
      size_t h;
      static_assert(sizeof h <= crypto::kSha256Size);
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  struct Entry {
    Verified verified;
    int64_t notBefore, notAfter;
  };
  std::unordered_map<crypto::Sha256Digest, Entry, DigestHash> entries_;
  std::deque<crypto::Sha256Digest> order_;  // oldest first; at most kCapacity
};

}  // namespace p2p::tls
