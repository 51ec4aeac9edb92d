#pragma once
// Peers present the same certificate on every connection (one per host,
// renewed rarely), and checking it is a third of a handshake's CPU time:
// outcomes are remembered by the exact certificate bytes. Only successes
// are kept, each with its validity window, which is checked again on
// every use.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "p2p/base/bytes.h"
#include "p2p/crypto/keys.h"

namespace p2p::quic {

class VerifiedCertificates {
 public:
  static constexpr size_t kCapacity = 256;

  // The identity key of a certificate verified before, if `now` (Unix
  // seconds) is inside its validity window.
  std::optional<crypto::PublicKey> find(BytesView der, int64_t now) const;
  void remember(BytesView der, crypto::PublicKey key, int64_t notBefore, int64_t notAfter);

 private:
  struct Entry {
    crypto::PublicKey key;
    int64_t notBefore, notAfter;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // oldest first; at most kCapacity
};

// The validity window of a DER certificate (GnuTLS parses it in a
// fraction of OpenSSL 3's time); nothing when it does not parse.
std::optional<std::pair<int64_t, int64_t>> validityOf(BytesView der);

}  // namespace p2p::quic
