#pragma once
// libp2p keys: the protobuf PublicKey/PrivateKey encodings, signing and
// verification for Ed25519, RSA, Secp256k1 and ECDSA (P-256).
#include <memory>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::crypto {

enum class KeyType : uint8_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

struct KeyImpl;  // the OpenSSL / libsecp256k1 object behind a key

class PublicKey {
 public:
  // Decodes the protobuf PublicKey message (field 1 type, field 2 data).
  static Result<PublicKey> unmarshal(BytesView encoded);
  // From the type and the raw key bytes of field 2.
  static Result<PublicKey> fromRaw(KeyType type, BytesView data);

  KeyType type() const { return type_; }
  const Bytes& raw() const { return raw_; }  // field 2 as encoded
  Bytes marshal() const;                     // the protobuf encoding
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
};

class PrivateKey {
 public:
  static Result<PrivateKey> generateEd25519();
  // Decodes the protobuf PrivateKey message. Ed25519 data is 64 bytes (seed,
  // public key) or 96 bytes with the public key repeated at the end.
  static Result<PrivateKey> unmarshal(BytesView encoded);

  KeyType type() const { return type_; }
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
};

}  // namespace p2p::crypto
