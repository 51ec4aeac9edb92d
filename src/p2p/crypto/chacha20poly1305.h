#pragma once
// ChaCha20-Poly1305 AEAD (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag
// appended to the ciphertext. Noise's cipher.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::crypto {

inline constexpr size_t kChaChaKeySize = 32;
inline constexpr size_t kChaChaNonceSize = 12;
inline constexpr size_t kChaChaTagSize = 16;
// OpenSSL takes int lengths; nothing in the platform seals more than a
// 64 KiB frame, so a far lower bound than INT_MAX costs nothing.
inline constexpr size_t kChaChaMaxMessage = size_t(1) << 30;

using ChaChaNonce = std::array<uint8_t, kChaChaNonceSize>;

// Noise's nonce for counter n: four zero bytes, then n as 64-bit little endian.
ChaChaNonce noiseNonce(uint64_t counter);

// A key bound to a reusable OpenSSL context, so a stream of messages under
// one key pays for the key schedule once. Movable, not copyable, and not
// safe to use from two threads at once.
class ChaCha20Poly1305 {
 public:
  static Result<ChaCha20Poly1305> create(BytesView key);
  ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;
  ~ChaCha20Poly1305();

  // Appends ciphertext then tag (plaintext.size() + 16 bytes) to `out`.
  // `plaintext` and `aad` must not point into `out`.
  Status seal(BytesView nonce, BytesView aad, BytesView plaintext, Bytes& out);
  // Appends the plaintext of `sealed` (ciphertext then tag) to `out`; on a
  // wrong tag, fails and leaves `out` as it was.
  Status open(BytesView nonce, BytesView aad, BytesView sealed, Bytes& out);
  // In place, for the data path: encrypts `data` where it lies and writes
  // the tag to `tag` (16 bytes, outside `data`).
  Status sealInPlace(BytesView nonce, BytesView aad, std::span<uint8_t> data, std::span<uint8_t> tag);
  // Encrypts the concatenation of `pieces` into `out` (room for all of
  // them, overlapping none) and writes the tag to `tag`: the plaintext is
  // read where it lies, so the data path needs no copy of it first.
  Status sealGathered(BytesView nonce, std::span<const BytesView> pieces, uint8_t* out, std::span<uint8_t> tag);
  // Decrypts the first sealed.size() - 16 bytes of `sealed` where they lie,
  // checking the tag that follows them; on a wrong tag they are wiped.
  Status openInPlace(BytesView nonce, BytesView aad, std::span<uint8_t> sealed);

 private:
  struct Ctx;
  explicit ChaCha20Poly1305(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
};

// One-shot forms of the above.
Result<Bytes> chachaPolySeal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext);
Result<Bytes> chachaPolyOpen(BytesView key, BytesView nonce, BytesView aad, BytesView sealed);

}  // namespace p2p::crypto
