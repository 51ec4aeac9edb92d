#include "p2p/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "p2p/crypto/openssl_handles.h"

namespace p2p::crypto {
namespace {

EVP_KDF* hkdfKdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// OpenSSL reads a null pointer as "no key" and refuses to derive; an empty
// key must reach it as a valid pointer (Noise's Split() derives from one).
uint8_t* nonNull(BytesView b) {
  static uint8_t empty = 0;
  // OSSL_PARAM wants non-const pointers; the KDF only reads them.
  return b.empty() ? &empty : const_cast<uint8_t*>(b.data());
}

}  // namespace

Result<Bytes> hkdfSha256(BytesView salt, BytesView ikm, BytesView info, size_t length) {
  if (length == 0 || length > kHkdfSha256MaxLength)
    return fail("hkdf: output length " + std::to_string(length) + " outside 1.." +
                std::to_string(kHkdfSha256MaxLength));
  if (!hkdfKdf()) return fail(ossl::errorText("hkdf: fetch"));
  ossl::KdfCtx ctx(EVP_KDF_CTX_new(hkdfKdf()));
  if (!ctx) return fail(ossl::errorText("hkdf: context"));
  char digest[] = "SHA256";
  auto octets = [](const char* name, BytesView b) {
    return OSSL_PARAM_construct_octet_string(name, nonNull(b), b.size());
  };
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return fail(ossl::errorText("hkdf: derive"));
  return out;
}

std::pair<Sha256Digest, Sha256Digest> noiseHkdf2(BytesView chainingKey, BytesView ikm) {
  // Written out with HMAC, as Noise defines it: it cannot fail and needs no
  // allocation beyond OpenSSL's own.
  Sha256Digest temp = hmacSha256(chainingKey, ikm);
  const uint8_t one = 1, two = 2;
  Sha256Digest a = hmacSha256(temp, BytesView(&one, 1));
  Sha256Digest b = hmacSha256(temp, {a, BytesView(&two, 1)});
  OPENSSL_cleanse(temp.data(), temp.size());
  return {a, b};
}

std::tuple<Sha256Digest, Sha256Digest, Sha256Digest> noiseHkdf3(BytesView chainingKey,
                                                                BytesView ikm) {
  Sha256Digest temp = hmacSha256(chainingKey, ikm);
  const uint8_t one = 1, two = 2, three = 3;
  Sha256Digest a = hmacSha256(temp, BytesView(&one, 1));
  Sha256Digest b = hmacSha256(temp, {a, BytesView(&two, 1)});
  Sha256Digest c = hmacSha256(temp, {b, BytesView(&three, 1)});
  OPENSSL_cleanse(temp.data(), temp.size());
  return {a, b, c};
}

}  // namespace p2p::crypto
