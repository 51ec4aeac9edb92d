#pragma once
// A Noise CipherState: an optional key and a 64-bit message counter. Without
// a key, encryption and decryption pass data through unchanged (the first
// handshake message travels before any key exists).
#include <array>
#include <cstdint>
#include <optional>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/crypto/chacha20poly1305.h"

namespace p2p::noise {

inline constexpr size_t kDhLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kTagLen = 16;

using Key32 = std::array<uint8_t, 32>;

// Overwrites a secret in a way the optimiser cannot drop.
void wipe(void* p, size_t n);

class CipherState {
 public:
  // 2^64-1 is reserved: a state that reaches it can send or receive no more.
  static constexpr uint64_t kMaxNonce = ~uint64_t(0);

  CipherState() = default;
  static Result<CipherState> withKey(const Key32& key);

  bool hasKey() const { return aead_.has_value(); }
  uint64_t nonce() const { return n_; }
  // Moves the counter (the only way to reach its limit in a test).
  void setNonce(uint64_t n) { n_ = n; }

  // Appends the ciphertext (plaintext.size() + 16 bytes with a key) to out;
  // plaintext and ad must not point into out.
  Status encryptWithAd(BytesView ad, BytesView plaintext, Bytes& out);
  // Appends the plaintext to out. The counter advances only on success, and
  // out is left as it was on failure.
  Status decryptWithAd(BytesView ad, BytesView ciphertext, Bytes& out);
  // The transport's in-place forms (a key is required): `data` is
  // encrypted where it lies and its tag written to `tag`; `sealed` is
  // decrypted where it lies, its plaintext the first size() - 16 bytes.
  Status encryptInPlace(std::span<uint8_t> data, std::span<uint8_t> tag);
  // The concatenation of `pieces` encrypted into `out`, its tag to `tag`.
  Status encryptGathered(std::span<const BytesView> pieces, uint8_t* out, std::span<uint8_t> tag);
  Status decryptInPlace(std::span<uint8_t> sealed);

 private:
  std::optional<crypto::ChaCha20Poly1305> aead_;
  uint64_t n_ = 0;
};

}  // namespace p2p::noise
