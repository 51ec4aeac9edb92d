/*
 * Seals and opens messages with OpenSSL's ChaCha20-Poly1305, keeping one cipher context per key.
 * create() schedules the key; each seal or open then restarts that context with its nonce and
 * direction, so calls on one object must not overlap. The appending forms lay the message out at
 * the end of a buffer and run the in-place forms there, and the one-shot functions create an
 * object for a single message. The caller supplies the nonces and must not seal twice with the
 * same one under a key.
 */
#include "p2p/crypto/chacha20poly1305.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <climits>

#include "p2p/crypto/openssl_handles.h"

namespace p2p::crypto {
namespace {

const EVP_CIPHER* cipher() {
  // Fetched on first use and kept, since a fetch searches OpenSSL's providers. A failed fetch
  // stays null as well, which create() reports.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

Status checkNonce(BytesView nonce) {
  if (nonce.size() != kChaChaNonceSize)
    return fail("chacha20-poly1305: nonce must be 12 bytes, got " + std::to_string(nonce.size()));
  return {};
}

}  // namespace

struct ChaCha20Poly1305::Ctx {
  ossl::CipherCtx cipher;
};

ChaChaNonce noiseNonce(uint64_t counter) {
  ChaChaNonce n{};
  // The first four bytes stay zero and the counter follows in little-endian order: 0x0102 gives
  // n[4] = 0x02 and n[5] = 0x01.
  for (int i = 0; i < 8; ++i) n[4 + i] = uint8_t(counter >> (8 * i));
  return n;
}

ChaCha20Poly1305::ChaCha20Poly1305(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
// Defaulted here, where Ctx is complete, as unique_ptr needs the full type to delete it. A
// moved-from object has no context left and must not seal or open.
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

Result<ChaCha20Poly1305> ChaCha20Poly1305::create(BytesView key) {
  if (key.size() != kChaChaKeySize)
    return fail("chacha20-poly1305: key must be 32 bytes, got " + std::to_string(key.size()));
  if (!cipher()) return fail(ossl::errorText("chacha20-poly1305: fetch"));
  auto ctx = std::make_unique<Ctx>();
  ctx->cipher.reset(EVP_CIPHER_CTX_new());
  // The key is scheduled here once; each message only sets its nonce.
  if (!ctx->cipher ||
      EVP_CipherInit_ex2(ctx->cipher.get(), cipher(), key.data(), nullptr, 1, nullptr) != 1)
    return fail(ossl::errorText("chacha20-poly1305: init"));
  return ChaCha20Poly1305(std::move(ctx));
}

Status ChaCha20Poly1305::sealInPlace(BytesView nonce, BytesView aad, std::span<uint8_t> data,
                                     std::span<uint8_t> tag) {
  P2P_TRY_STATUS(checkNonce(nonce));
  // OpenSSL takes lengths as int, so the sizes are bounded before the casts below.
  if (data.size() > kChaChaMaxMessage || aad.size() > kChaChaMaxMessage)
    return fail("chacha20-poly1305: message too large");
  if (tag.size() != kChaChaTagSize) return fail("chacha20-poly1305: the tag takes 16 bytes");
  EVP_CIPHER_CTX* c = ctx_->cipher.get();
  int len = 0;
  uint8_t finalBlock[16];
  // Null cipher and key keep the scheduled key; the 1 selects encryption again after an open. AAD
  // goes in before the data, with a null output so that it is authenticated but not written. Empty
  // parts are skipped because their pointers may be null.
  bool ok = EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
            (aad.empty() || EVP_CipherUpdate(c, nullptr, &len, aad.data(), int(aad.size())) == 1) &&
            (data.empty() || EVP_CipherUpdate(c, data.data(), &len, data.data(), int(data.size())) == 1) &&
            EVP_CipherFinal_ex(c, finalBlock, &len) == 1;
  // The tag is complete only after the final call, so it is fetched last.
  OSSL_PARAM get[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kChaChaTagSize),
                      OSSL_PARAM_construct_end()};
  if (!ok || EVP_CIPHER_CTX_get_params(c, get) != 1) return fail(ossl::errorText("chacha20-poly1305: seal"));
  return {};
}

// Encrypts the pieces as one message: the context carries its keystream position across updates,
// so pieces of 3 and 5 bytes give the same ciphertext and tag as one of 8. `out` needs room for
// all the pieces together.
Status ChaCha20Poly1305::sealGathered(BytesView nonce, std::span<const BytesView> pieces, uint8_t* out,
                                      std::span<uint8_t> tag) {
  P2P_TRY_STATUS(checkNonce(nonce));
  if (tag.size() != kChaChaTagSize) return fail("chacha20-poly1305: the tag takes 16 bytes");
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total > kChaChaMaxMessage) return fail("chacha20-poly1305: message too large");
  EVP_CIPHER_CTX* c = ctx_->cipher.get();
  int len = 0;
  uint8_t finalBlock[16];
  bool ok = EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 1, nullptr) == 1;
  for (auto p : pieces) {
    if (!ok || p.empty()) continue;
    ok = EVP_CipherUpdate(c, out, &len, p.data(), int(p.size())) == 1;
    out += p.size();
  }
  ok = ok && EVP_CipherFinal_ex(c, finalBlock, &len) == 1;
  OSSL_PARAM get[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kChaChaTagSize),
                      OSSL_PARAM_construct_end()};
  if (!ok || EVP_CIPHER_CTX_get_params(c, get) != 1) return fail(ossl::errorText("chacha20-poly1305: seal"));
  return {};
}

Status ChaCha20Poly1305::openInPlace(BytesView nonce, BytesView aad, std::span<uint8_t> sealed) {
  P2P_TRY_STATUS(checkNonce(nonce));
  if (sealed.size() < kChaChaTagSize) return fail("chacha20-poly1305: message shorter than its tag");
  if (sealed.size() > kChaChaMaxMessage + kChaChaTagSize || aad.size() > kChaChaMaxMessage)
    return fail("chacha20-poly1305: message too large");
  // The tag is the tail: 20 sealed bytes hold a body of 4. The length check above keeps the
  // subtraction from wrapping.
  const size_t bodyLen = sealed.size() - kChaChaTagSize;
  EVP_CIPHER_CTX* c = ctx_->cipher.get();
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, sealed.data() + bodyLen,
                                                        kChaChaTagSize),
                      OSSL_PARAM_construct_end()};
  int len = 0;
  uint8_t finalBlock[16];
  // The expected tag goes in with the nonce and the final call compares it. By then the body is
  // already decrypted over the ciphertext, so it may be used only after success.
  bool ok = EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 0, tag) == 1 &&
            (aad.empty() || EVP_CipherUpdate(c, nullptr, &len, aad.data(), int(aad.size())) == 1) &&
            (bodyLen == 0 || EVP_CipherUpdate(c, sealed.data(), &len, sealed.data(), int(bodyLen)) == 1) &&
            EVP_CipherFinal_ex(c, finalBlock, &len) == 1;
  if (!ok) {
    // Unauthenticated plaintext must not linger.
    OPENSSL_cleanse(sealed.data(), bodyLen);
    // Empties OpenSSL's error queue for this thread, so later calls do not find this failure
    // there.
    ERR_clear_error();
    return fail("chacha20-poly1305: authentication failed");
  }
  return {};
}

// The appending forms grow `out` by the message and work in place there;
// the growth's zero-fill is the one cost they keep over the in-place forms,
// which is why the data path uses those.
Status ChaCha20Poly1305::seal(BytesView nonce, BytesView aad, BytesView plaintext, Bytes& out) {
  // An index stays valid when growing moves the buffer. `plaintext` must not view `out`, for the
  // same reason.
  const size_t start = out.size();
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.resize(out.size() + kChaChaTagSize);
  std::span<uint8_t> all(out.data() + start, plaintext.size() + kChaChaTagSize);
  auto st = sealInPlace(nonce, aad, all.first(plaintext.size()), all.last(kChaChaTagSize));
  if (!st) out.resize(start);
  return st;
}

Status ChaCha20Poly1305::open(BytesView nonce, BytesView aad, BytesView sealed, Bytes& out) {
  P2P_TRY_STATUS(checkNonce(nonce));
  if (sealed.size() < kChaChaTagSize) return fail("chacha20-poly1305: message shorter than its tag");
  const size_t start = out.size();
  out.insert(out.end(), sealed.begin(), sealed.end());
  auto st = openInPlace(nonce, aad, std::span<uint8_t>(out.data() + start, sealed.size()));
  // Success drops the tag, failure the whole addition: with 10 bytes in `out` and 20 sealed, it
  // ends at 14 or back at 10.
  out.resize(st ? out.size() - kChaChaTagSize : start);
  return st;
}

// The result is the ciphertext followed by its tag, 16 bytes longer than the plaintext. Each call
// schedules the key anew.
Result<Bytes> chachaPolySeal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext) {
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) return aead.error();
  Bytes out;
  P2P_TRY_STATUS(aead->seal(nonce, aad, plaintext, out));
  return out;
}

Result<Bytes> chachaPolyOpen(BytesView key, BytesView nonce, BytesView aad, BytesView sealed) {
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) return aead.error();
  Bytes out;
  P2P_TRY_STATUS(aead->open(nonce, aad, sealed, out));
  return out;
}

}  // namespace p2p::crypto
