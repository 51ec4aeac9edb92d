#pragma once
// libp2p keys: the protobuf PublicKey/PrivateKey encodings, signing and
// verification for Ed25519, RSA (2048..8192 bits), Secp256k1 and ECDSA
// (P-256; P-384 and P-521 public keys are read too).
#include <memory>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::crypto {

enum class KeyType : uint8_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

// "RSA", "Ed25519", "Secp256k1", "ECDSA" (for logs and errors).
std::string_view keyTypeName(KeyType type);

// Bounds on outside input, checked before any parsing: the largest
// accepted keys are 8192-bit RSA (~1.1 KiB public, ~4.7 KiB private), whose
// signatures are also the largest (1 KiB).
inline constexpr size_t kMaxPublicKeyMessage = 2048 + 8;
inline constexpr size_t kMaxPrivateKeyMessage = 5 * 1024 + 8;
inline constexpr size_t kMaxSignatureSize = 1024;

struct KeyImpl;       // the OpenSSL / libsecp256k1 object behind a key
struct KeyAssembler;  // builds keys from their decoded parts (keys.cpp)

class PublicKey {
 public:
  // Decodes the protobuf PublicKey message (field 1 type, field 2 data).
  static Result<PublicKey> unmarshal(BytesView encoded);
  // From the type and the raw key bytes of field 2.
  static Result<PublicKey> fromRaw(KeyType type, BytesView data);

  // False only for a default-constructed key, which verifies nothing.
  bool valid() const { return impl_ != nullptr; }
  KeyType type() const { return type_; }
  // Field 2 as received (an ECDSA key in js-libp2p's form included), but a
  // Secp256k1 point always in compressed form.
  const Bytes& raw() const { return raw_; }
  Bytes marshal() const;  // the protobuf encoding: type, then data
  // False for a bad signature, a signature over another message, a
  // malformed or oversized signature, or an invalid key.
  bool verify(BytesView message, BytesView signature) const;
  PeerId peerId() const { return PeerId::fromPublicKeyEncoding(marshal()); }
  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.type_ == b.type_ && a.raw_ == b.raw_;
  }
  std::shared_ptr<const KeyImpl> impl() const { return impl_; }

 private:
  KeyType type_ = KeyType::Ed25519;
  Bytes raw_;
  std::shared_ptr<const KeyImpl> impl_;
  friend class PrivateKey;
  friend struct KeyAssembler;
};

class PrivateKey {
 public:
  static Result<PrivateKey> generateEd25519();
  // A new key of any type from the OS-seeded CSPRNG; ECDSA keys are P-256,
  // RSA keys have `rsaBits` bits (2048..8192).
  static Result<PrivateKey> generate(KeyType type, unsigned rsaBits = 2048);
  // The Ed25519 key of a 32-byte seed (RFC 8032's private key).
  static Result<PrivateKey> fromEd25519Seed(BytesView seed);
  // Decodes the protobuf PrivateKey message. Ed25519 data is 64 bytes (seed,
  // public key) or 96 bytes with the public key repeated at the end.
  static Result<PrivateKey> unmarshal(BytesView encoded);
  // From the type and the raw key bytes of field 2.
  static Result<PrivateKey> fromRaw(KeyType type, BytesView data);

  bool valid() const { return impl_ != nullptr; }
  KeyType type() const { return type_; }
  const Bytes& raw() const { return raw_; }  // field 2 in canonical form
  Bytes marshal() const;  // Ed25519: always the 64-byte form
  Result<Bytes> sign(BytesView message) const;
  const PublicKey& publicKey() const { return pub_; }
  PeerId peerId() const { return pub_.peerId(); }
  std::shared_ptr<const KeyImpl> impl() const { return impl_; }

 private:
  KeyType type_ = KeyType::Ed25519;
  Bytes raw_;  // field 2 in canonical form
  PublicKey pub_;
  std::shared_ptr<const KeyImpl> impl_;
  friend struct KeyAssembler;
};

}  // namespace p2p::crypto
