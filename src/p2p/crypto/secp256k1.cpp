// Secp256k1 Data bytes: the public key as a 33-byte compressed point (a
// 65-byte uncompressed one is accepted and stored compressed), the private
// key as its 32-byte scalar. Signatures are DER ECDSA over SHA-256 of the
// message, made by libsecp256k1: RFC 6979 nonces and low-S, which OpenSSL
// does not guarantee for this curve; only low-S signatures verify.
#include <secp256k1.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "p2p/crypto/key_impl.h"
#include "p2p/crypto/openssl_handles.h"
#include "p2p/crypto/sha256.h"

namespace p2p::crypto::codec {
namespace {

constexpr size_t kCompressedSize = 33;
constexpr size_t kUncompressedSize = 65;
constexpr size_t kSecretSize = 32;
constexpr size_t kMaxDerSignature = 72;

// One context for the process, randomised once against side channels;
// libsecp256k1 allows concurrent use of a context through const calls.
const secp256k1_context* context() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    uint8_t seed[32];
    if (!c || RAND_bytes(seed, sizeof seed) != 1 || !secp256k1_context_randomize(c, seed)) {
      std::fprintf(stderr, "fatal: secp256k1 context setup failed\n");
      std::abort();
    }
    OPENSSL_cleanse(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

class PublicImpl final : public KeyImpl {
 public:
  explicit PublicImpl(const secp256k1_pubkey& key) : key_(key) {}
  bool verify(BytesView message, BytesView signature) const override {
    if (signature.size() > kMaxDerSignature) return false;
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_signature_parse_der(context(), &sig, signature.data(), signature.size()))
      return false;
    // libsecp256k1 accepts only the low-S twin of a signature, as js-libp2p
    // does; every libp2p signer produces it, and refusing the other keeps
    // signatures non-malleable.
    Sha256Digest digest = sha256(message);
    return secp256k1_ecdsa_verify(context(), &sig, digest.data(), &key_) == 1;
  }

 private:
  secp256k1_pubkey key_;
};

class PrivateImpl final : public KeyImpl {
 public:
  explicit PrivateImpl(BytesView secret) { std::copy(secret.begin(), secret.end(), secret_.begin()); }
  ~PrivateImpl() override { OPENSSL_cleanse(secret_.data(), secret_.size()); }
  Result<Bytes> sign(BytesView message) const override {
    Sha256Digest digest = sha256(message);
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_sign(context(), &sig, digest.data(), secret_.data(), nullptr, nullptr))
      return fail("secp256k1: signing failed");
    uint8_t der[kMaxDerSignature];
    size_t len = sizeof der;
    if (!secp256k1_ecdsa_signature_serialize_der(context(), der, &len, &sig))
      return fail("secp256k1: signature encoding failed");
    return Bytes(der, der + len);
  }

 private:
  std::array<uint8_t, kSecretSize> secret_{};
};

Half publicHalf(const secp256k1_pubkey& key) {
  Bytes compressed(kCompressedSize);
  size_t len = compressed.size();
  secp256k1_ec_pubkey_serialize(context(), compressed.data(), &len, &key, SECP256K1_EC_COMPRESSED);
  return Half{std::move(compressed), std::make_shared<PublicImpl>(key)};
}

}  // namespace

Result<Half> secp256k1Public(BytesView data) {
  // libsecp256k1 also takes the 65-byte "hybrid" form (prefix 6 or 7),
  // which no libp2p implementation writes.
  bool compressed = data.size() == kCompressedSize && (data[0] == 2 || data[0] == 3);
  bool uncompressed = data.size() == kUncompressedSize && data[0] == 4;
  if (!compressed && !uncompressed)
    return fail("secp256k1 public key: expected a 33-byte compressed or 65-byte uncompressed point, got " +
                std::to_string(data.size()) + " bytes");
  secp256k1_pubkey key;
  if (!secp256k1_ec_pubkey_parse(context(), &key, data.data(), data.size()))
    return fail("secp256k1 public key: not a point on the curve");
  return publicHalf(key);
}

Result<Pair> secp256k1Private(BytesView data) {
  if (data.size() != kSecretSize)
    return fail("secp256k1 private key: expected 32 bytes, got " + std::to_string(data.size()));
  if (!secp256k1_ec_seckey_verify(context(), data.data()))
    return fail("secp256k1 private key: scalar is zero or not below the group order");
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_create(context(), &pub, data.data()))
    return fail("secp256k1 private key: public key derivation failed");
  return Pair{Half{Bytes(data.begin(), data.end()), std::make_shared<PrivateImpl>(data)},
              publicHalf(pub)};
}

Result<Pair> secp256k1Generate() {
  std::array<uint8_t, kSecretSize> secret;
  // A random 256-bit value is out of range with probability ~2^-128; the
  // bound on attempts only guards against a broken random source.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (RAND_priv_bytes(secret.data(), int(secret.size())) != 1)
      return fail(ossl::errorText("secp256k1 keygen"));
    if (secp256k1_ec_seckey_verify(context(), secret.data())) {
      auto pair = secp256k1Private(secret);
      OPENSSL_cleanse(secret.data(), secret.size());
      return pair;
    }
  }
  return fail("secp256k1 keygen: random source keeps yielding invalid scalars");
}

}  // namespace p2p::crypto::codec
