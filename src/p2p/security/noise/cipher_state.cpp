/*
 * Encrypts and decrypts Noise messages with ChaCha20-Poly1305, taking each nonce from a counter.
 * Keyed operations follow one order: refuse an exhausted counter, run the cipher with the current
 * value, and advance only on success. Both ends therefore have to process messages in the same
 * order. The appending forms pass data through without a key, while the in-place and gathered
 * forms report an error.
 */
#include "p2p/security/noise/cipher_state.h"

#include <openssl/crypto.h>

namespace p2p::noise {

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

Result<CipherState> CipherState::withKey(const Key32& key) {
  auto aead = crypto::ChaCha20Poly1305::create(key);
  if (!aead) return aead.error();
  CipherState cs;
  cs.aead_.emplace(std::move(*aead));
  return cs;
}

Status CipherState::encryptWithAd(BytesView ad, BytesView plaintext, Bytes& out) {
  // Without a key, ad is ignored and the counter does not move.
  if (!aead_) {
    append(out, plaintext);
    return {};
  }
  // The last value used is 2^64-2; stopping at 2^64-1 keeps the counter from wrapping to 0 and
  // repeating a nonce under the same key.
  if (n_ == kMaxNonce) return Error("noise.nonce", "noise: message counter exhausted");
  P2P_TRY_STATUS(aead_->seal(crypto::noiseNonce(n_), ad, plaintext, out));
  ++n_;
  return {};
}

Status CipherState::decryptWithAd(BytesView ad, BytesView ciphertext, Bytes& out) {
  if (!aead_) {
    append(out, ciphertext);
    return {};
  }
  if (n_ == kMaxNonce) return Error("noise.nonce", "noise: message counter exhausted");
  if (ciphertext.size() < kTagLen) return Error("noise.auth", "noise: message shorter than its tag");
  if (!aead_->open(crypto::noiseNonce(n_), ad, ciphertext, out))
    return Error("noise.auth", "noise: message failed authentication");
  // Not reached when authentication fails, so the next attempt still expects this number.
  ++n_;
  return {};
}

Status CipherState::encryptInPlace(std::span<uint8_t> data, std::span<uint8_t> tag) {
  if (!aead_) return Error("noise.state", "noise: no key to encrypt with");
  if (n_ == kMaxNonce) return Error("noise.nonce", "noise: message counter exhausted");
  P2P_TRY_STATUS(aead_->sealInPlace(crypto::noiseNonce(n_), {}, data, tag));
  ++n_;
  return {};
}

Status CipherState::encryptGathered(std::span<const BytesView> pieces, uint8_t* out, std::span<uint8_t> tag) {
  if (!aead_) return Error("noise.state", "noise: no key to encrypt with");
  if (n_ == kMaxNonce) return Error("noise.nonce", "noise: message counter exhausted");
  P2P_TRY_STATUS(aead_->sealGathered(crypto::noiseNonce(n_), pieces, out, tag));
  ++n_;
  return {};
}

Status CipherState::decryptInPlace(std::span<uint8_t> sealed) {
  if (!aead_) return Error("noise.state", "noise: no key to decrypt with");
  if (n_ == kMaxNonce) return Error("noise.nonce", "noise: message counter exhausted");
  // A message of exactly 16 bytes passes: it is a tag over empty plaintext.
  if (sealed.size() < kTagLen) return Error("noise.auth", "noise: message shorter than its tag");
  if (!aead_->openInPlace(crypto::noiseNonce(n_), {}, sealed))
    return Error("noise.auth", "noise: message failed authentication");
  ++n_;
  return {};
}

}  // namespace p2p::noise
