/*
 * Keeps the running secrets of a handshake. Each mixKey replaces the chaining key and the cipher
 * key, while each mixHash folds more of the transcript into h_, which also serves as associated
 * data for encryption. Both sides must make the same calls in the same order, or the next tag
 * check fails. split derives the transport keys from the final chaining key.
 */
#include "p2p/security/noise/symmetric_state.h"

#include <algorithm>

#include "p2p/crypto/hkdf.h"
#include "p2p/crypto/sha256.h"

namespace p2p::noise {

SymmetricState::SymmetricState(std::string_view name) {
  // The XX protocol name is exactly 32 bytes, so it is copied as is; a shorter one would keep zero
  // padding.
  if (name.size() <= kHashLen)
    std::copy(name.begin(), name.end(), h_.begin());
  else
    h_ = crypto::sha256(asBytes(name));
  ck_ = h_;
}

SymmetricState::~SymmetricState() { wipe(ck_.data(), ck_.size()); }

Status SymmetricState::mixKey(BytesView ikm) {
  auto [ck, k] = crypto::noiseHkdf2(ck_, ikm);
  ck_ = ck;
  auto cs = CipherState::withKey(k);
  wipe(ck.data(), ck.size());
  wipe(k.data(), k.size());
  if (!cs) return cs.error();
  cipher_ = std::move(*cs);
  return {};
}

void SymmetricState::mixHash(BytesView data) { h_ = crypto::sha256({h_, data}); }

Status SymmetricState::encryptAndHash(BytesView plaintext, Bytes& out) {
  // out may already hold earlier parts of the message, so only the bytes appended from here on are
  // hashed.
  const size_t at = out.size();
  P2P_TRY_STATUS(cipher_.encryptWithAd(h_, plaintext, out));
  mixHash(BytesView(out).subspan(at));
  return {};
}

Status SymmetricState::decryptAndHash(BytesView ciphertext, Bytes& out) {
  P2P_TRY_STATUS(cipher_.decryptWithAd(h_, ciphertext, out));
  // The ciphertext is hashed, not the plaintext, to match what encryptAndHash mixed in on the
  // sending side.
  mixHash(ciphertext);
  return {};
}

Result<std::pair<CipherState, CipherState>> SymmetricState::split() {
  auto [k1, k2] = crypto::noiseHkdf2(ck_, {});
  auto c1 = CipherState::withKey(k1);
  auto c2 = CipherState::withKey(k2);
  wipe(k1.data(), k1.size());
  wipe(k2.data(), k2.size());
  if (!c1) return c1.error();
  if (!c2) return c2.error();
  return std::pair{std::move(*c1), std::move(*c2)};
}

}  // namespace p2p::noise
