// RSA Data bytes: the public key as DER SubjectPublicKeyInfo, the private
// key as DER PKCS#1 RSAPrivateKey; signatures are PKCS#1 v1.5 over SHA-256.
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <algorithm>

#include "p2p/crypto/evp_key.h"

namespace p2p::crypto::codec {
namespace {

constexpr int kMinBits = 2048;
constexpr int kMaxBits = 8192;
// An 8192-bit key takes ~1.1 KiB as SPKI and ~4.7 KiB as PKCS#1; anything
// longer is refused before OpenSSL parses it.
constexpr size_t kMaxPublicDer = 2048;
constexpr size_t kMaxPrivateDer = 5 * 1024;

struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };

// Size and exponent rules shared by both halves: the modulus bounds keep
// signing and verifying cheap; the exponent rules are the ones other libp2p
// implementations apply (odd, at least 3, below 2^31).
Status checkRsaKey(const EVP_PKEY* key, const std::string& what) {
  int bits = EVP_PKEY_get_bits(key);
  if (bits < kMinBits)
    return fail(what + ": " + std::to_string(bits) + "-bit modulus is smaller than the minimum of " +
                std::to_string(kMinBits));
  if (bits > kMaxBits)
    return fail(what + ": " + std::to_string(bits) + "-bit modulus exceeds the maximum of " +
                std::to_string(kMaxBits));
  BIGNUM* e = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e))
    return fail(ossl::errorText(what + ": no public exponent"));
  std::unique_ptr<BIGNUM, BnFree> exponent(e);
  if (!BN_is_odd(e) || BN_num_bits(e) > 31 || BN_is_one(e))
    return fail(what + ": unusable public exponent");
  return {};
}

}  // namespace

Result<Half> rsaPublic(BytesView data) {
  const std::string what = "rsa public key";
  if (data.size() > kMaxPublicDer)
    return fail(what + ": encoding of " + std::to_string(data.size()) + " bytes exceeds " +
                std::to_string(kMaxPublicDer));
  auto key = evp::decodeSpki(data, EVP_PKEY_RSA, what);
  if (!key) return key.error();
  P2P_TRY_STATUS(checkRsaKey(key->get(), what));
  // The peer ID is a hash of these bytes: only the one DER form of the key
  // is accepted, so no two encodings name the same key.
  auto canonical = evp::encodeSpki(key->get(), what);
  if (!canonical) return canonical.error();
  if (!std::equal(canonical->begin(), canonical->end(), data.begin(), data.end()))
    return fail(what + ": not in canonical DER form");
  return Half{std::move(*canonical), std::make_shared<evp::PublicImpl>(std::move(*key), "SHA256")};
}

static Result<Pair> rsaPairOf(ossl::Pkey key, const std::string& what) {
  P2P_TRY_STATUS(checkRsaKey(key.get(), what));
  P2P_TRY_STATUS(evp::checkKeyPair(key.get(), what));
  auto raw = evp::encodeDer(key.get(), "type-specific", EVP_PKEY_KEYPAIR, what);
  if (!raw) return raw.error();
  auto pub = evp::publicHalfViaSpki(key.get(), what, "SHA256");
  if (!pub) return pub.error();
  return Pair{Half{std::move(*raw), std::make_shared<evp::PrivateImpl>(std::move(key), "SHA256")},
              std::move(*pub)};
}

Result<Pair> rsaPrivate(BytesView data) {
  const std::string what = "rsa private key";
  if (data.size() > kMaxPrivateDer)
    return fail(what + ": encoding of " + std::to_string(data.size()) + " bytes exceeds " +
                std::to_string(kMaxPrivateDer));
  auto key = evp::decodeDer(data, "type-specific", "RSA", EVP_PKEY_KEYPAIR, what);
  if (!key) return key.error();
  auto pair = rsaPairOf(std::move(*key), what);
  // OpenSSL's decoder also unwraps PKCS#8; only the PKCS#1 form is stored
  // by libp2p implementations, and it re-encodes to exactly itself.
  if (pair && !std::equal(pair->priv.raw.begin(), pair->priv.raw.end(), data.begin(), data.end()))
    return fail(what + ": not in canonical DER PKCS#1 form");
  return pair;
}

Result<Pair> rsaGenerate(unsigned bits) {
  const std::string what = "rsa keygen";
  if (bits < unsigned(kMinBits) || bits > unsigned(kMaxBits))
    return fail(what + ": " + std::to_string(bits) + " bits outside " + std::to_string(kMinBits) +
                ".." + std::to_string(kMaxBits));
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
  if (!key) return fail(ossl::errorText(what));
  return rsaPairOf(std::move(key), what);
}

}  // namespace p2p::crypto::codec
