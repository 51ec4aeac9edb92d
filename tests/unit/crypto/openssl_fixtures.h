#pragma once
// Keys made directly with OpenSSL, in shapes our own code never writes
// (small, foreign curves, other DER structures), to check what decoders
// refuse.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "p2p/base/bytes.h"

namespace p2p::crypto::test {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey rsaKey(unsigned bits) {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
}
inline Pkey ecKey(const char* curve) {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

// DER of `key` in `structure`: "SubjectPublicKeyInfo", "type-specific"
// (PKCS#1 / RFC 5915 ECPrivateKey) or "PrivateKeyInfo" (PKCS#8).
// Private structures hold the whole key pair unless `selection` says otherwise.
inline Bytes der(const EVP_PKEY* key, const char* structure, int selection = 0) {
  if (selection == 0)
    selection = std::string(structure) == "SubjectPublicKeyInfo" ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR;
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr);
  unsigned char* out = nullptr;
  size_t len = 0;
  EXPECT_TRUE(ctx && OSSL_ENCODER_to_data(ctx, &out, &len) == 1) << structure;
  OSSL_ENCODER_CTX_free(ctx);
  Bytes b(out, out + len);
  OPENSSL_free(out);
  return b;
}

inline void setString(EVP_PKEY* key, const char* name, const char* value) {
  EXPECT_EQ(EVP_PKEY_set_utf8_string_param(key, name, value), 1) << name << "=" << value;
}

// A signature made by OpenSSL over SHA-256 of `message`.
inline Bytes opensslSign(EVP_PKEY* key, BytesView message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()), 1);
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;

inline Bn bnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &b), 1) << name;
  return Bn(b);
}
inline Bn bnHex(const char* hex) {
  BIGNUM* b = nullptr;
  EXPECT_GT(BN_hex2bn(&b, hex), 0) << hex;
  return Bn(b);
}

// A key of `type` ("RSA", "EC") assembled from the given components with no
// consistency check, as a forged or corrupted key file would be.
inline Pkey keyFromParts(const char* type, const std::vector<std::pair<const char*, const BIGNUM*>>& parts,
                         int selection) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  for (const auto& [name, value] : parts) EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld, name, value), 1) << name;
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, selection, params), 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

}  // namespace p2p::crypto::test
