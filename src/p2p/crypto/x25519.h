#pragma once
// X25519 Diffie-Hellman (RFC 7748), the DH function of the Noise handshake.
#include <array>
#include <cstdint>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::crypto {

inline constexpr size_t kX25519Size = 32;
using X25519Key = std::array<uint8_t, kX25519Size>;

struct X25519KeyPair {
  X25519Key privateKey;
  X25519Key publicKey;
};

// A fresh key pair from the OS-seeded CSPRNG.
Result<X25519KeyPair> generateX25519();
// The pair for a given 32-byte private key (for fixed test keys).
Result<X25519KeyPair> x25519FromPrivate(BytesView privateKey);
// The shared secret of our private key and the peer's public key. Fails on
// wrong sizes and when the result is all zeros, which a peer forces by
// sending a small-order point; accepting it would make the secret public.
Result<X25519Key> x25519SharedSecret(BytesView privateKey, BytesView peerPublicKey);
// The same for a pair of ours: its public half is imported with it, which
// saves deriving it again (a scalar multiplication, as dear as the DH).
Result<X25519Key> x25519SharedSecret(const X25519KeyPair& ours, BytesView peerPublicKey);

}  // namespace p2p::crypto
