#pragma once
// Internal to src/p2p/crypto: keys held as OpenSSL EVP_PKEYs (Ed25519, RSA,
// ECDSA), their DER forms, and the KeyImpl that signs or verifies with one.
#include <string>

#include "p2p/crypto/key_impl.h"
#include "p2p/crypto/openssl_handles.h"

namespace p2p::crypto::evp {

// Decodes exactly `der` (trailing bytes are an error) as the given DER
// structure ("SubjectPublicKeyInfo", "type-specific") of key type "RSA" or
// "EC"; selection is EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR. OpenSSL's
// decoders also take other structures that wrap the one asked for (PKCS#8
// around a type-specific key): callers compare the re-encoding.
Result<ossl::Pkey> decodeDer(BytesView der, const char* structure, const char* keyType,
                             int selection, const std::string& what);
// Decodes exactly `der` as a SubjectPublicKeyInfo of the given EVP_PKEY
// type (EVP_PKEY_RSA, EVP_PKEY_EC). Much cheaper than decodeDer, which
// builds a decoder chain on every call; public keys arrive per connection.
Result<ossl::Pkey> decodeSpki(BytesView der, int pkeyType, const std::string& what);
// The SubjectPublicKeyInfo DER of a key.
Result<Bytes> encodeSpki(const EVP_PKEY* key, const std::string& what);
// DER of a key in the given structure.
Result<Bytes> encodeDer(const EVP_PKEY* key, const char* structure, int selection,
                        const std::string& what);
// Public key consistency and, for private keys, that the halves match.
Status checkKeyPair(EVP_PKEY* key, const std::string& what);

// The public half of `key` as a key of its own (no private material kept),
// with its SPKI DER as the canonical bytes.
Result<codec::Half> publicHalfViaSpki(const EVP_PKEY* key, const std::string& what,
                                      const char* digest);

// Signs with EVP_DigestSign; digest is nullptr for Ed25519 (which hashes
// internally) or "SHA256".
class PrivateImpl final : public KeyImpl {
 public:
  PrivateImpl(ossl::Pkey key, const char* digest) : key_(std::move(key)), digest_(digest) {}
  Result<Bytes> sign(BytesView message) const override;

 private:
  ossl::Pkey key_;
  const char* digest_;
};

class PublicImpl final : public KeyImpl {
 public:
  PublicImpl(ossl::Pkey key, const char* digest) : key_(std::move(key)), digest_(digest) {}
  bool verify(BytesView message, BytesView signature) const override;

 private:
  ossl::Pkey key_;
  const char* digest_;
};

}  // namespace p2p::crypto::evp
