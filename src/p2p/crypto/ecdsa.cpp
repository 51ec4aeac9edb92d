// ECDSA Data bytes: the public key as DER SubjectPublicKeyInfo (named curve
// P-256, P-384 or P-521, uncompressed point), the private key as the DER
// ECPrivateKey of RFC 5915 (P-256 only). Signatures are DER ECDSA over
// SHA-256 of the message, whatever the curve.
#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>

#include "p2p/crypto/evp_key.h"

namespace p2p::crypto::codec {
namespace {

// A P-521 SPKI is 158 bytes, a P-256 ECPrivateKey 121.
constexpr size_t kMaxPublicDer = 256;
constexpr size_t kMaxPrivateDer = 512;

std::string stringParam(const EVP_PKEY* key, const char* name) {
  char buf[64] = {};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(key, name, buf, sizeof buf, &len)) {
    ERR_clear_error();
    return {};
  }
  return std::string(buf, len);
}

// Only named curves: explicit parameters would let a key name an arbitrary
// (weak) group, and no libp2p implementation writes them.
Status checkCurve(const EVP_PKEY* key, const std::string& what, bool p256Only) {
  if (stringParam(key, OSSL_PKEY_PARAM_EC_ENCODING) != OSSL_PKEY_EC_ENCODING_GROUP)
    return fail(what + ": curve must be given by name");
  const std::string group = stringParam(key, OSSL_PKEY_PARAM_GROUP_NAME);
  const bool p256 = group == "prime256v1";
  if (!p256 && (p256Only || (group != "secp384r1" && group != "secp521r1")))
    return fail(what + ": unsupported curve '" + group + "'");
  return {};
}

}  // namespace

Result<Half> ecdsaPublic(BytesView data) {
  const std::string what = "ecdsa public key";
  if (data.size() > kMaxPublicDer)
    return fail(what + ": encoding of " + std::to_string(data.size()) + " bytes exceeds " +
                std::to_string(kMaxPublicDer));
  auto key = evp::decodeDer(data, "SubjectPublicKeyInfo", "EC", EVP_PKEY_PUBLIC_KEY, what);
  if (!key) return key.error();
  P2P_TRY_STATUS(checkCurve(key->get(), what, false));
  if (stringParam(key->get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT) !=
      OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED)
    return fail(what + ": point must be uncompressed");
  // As for RSA: one encoding per key, since the peer ID hashes these bytes.
  auto canonical = evp::encodeDer(key->get(), "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY, what);
  if (!canonical) return canonical.error();
  if (!std::equal(canonical->begin(), canonical->end(), data.begin(), data.end()))
    return fail(what + ": not in canonical DER form");
  return Half{std::move(*canonical), std::make_shared<evp::PublicImpl>(std::move(*key), "SHA256")};
}

static Result<Pair> ecdsaPairOf(ossl::Pkey key, const std::string& what) {
  P2P_TRY_STATUS(checkCurve(key.get(), what, true));
  P2P_TRY_STATUS(evp::checkKeyPair(key.get(), what));
  auto raw = evp::encodeDer(key.get(), "type-specific", EVP_PKEY_KEYPAIR, what);
  if (!raw) return raw.error();
  auto pub = evp::publicHalfViaSpki(key.get(), what, "EC", "SHA256");
  if (!pub) return pub.error();
  return Pair{Half{std::move(*raw), std::make_shared<evp::PrivateImpl>(std::move(key), "SHA256")},
              std::move(*pub)};
}

Result<Pair> ecdsaPrivate(BytesView data) {
  const std::string what = "ecdsa private key";
  if (data.size() > kMaxPrivateDer)
    return fail(what + ": encoding of " + std::to_string(data.size()) + " bytes exceeds " +
                std::to_string(kMaxPrivateDer));
  auto key = evp::decodeDer(data, "type-specific", "EC", EVP_PKEY_KEYPAIR, what);
  if (!key) return key.error();
  return ecdsaPairOf(std::move(*key), what);
}

Result<Pair> ecdsaGenerate() {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(ossl::errorText("ecdsa keygen"));
  return ecdsaPairOf(std::move(key), "ecdsa keygen");
}

}  // namespace p2p::crypto::codec
