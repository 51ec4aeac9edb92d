// The protobuf framing of libp2p keys and the dispatch to each key type.
#include "p2p/crypto/keys.h"

#include <optional>

#include "p2p/base/protobuf.h"
#include "p2p/crypto/key_impl.h"

namespace p2p::crypto {
namespace {

constexpr const char* kUnsupportedType = "invalid or unsupported key type";
constexpr uint32_t kTypeField = 1;
constexpr uint32_t kDataField = 2;

// How a key type reads its Data bytes. Generation is not in here because RSA's takes a bit count
// and the others take nothing.
struct Codec {
  Result<codec::Half> (*pub)(BytesView);
  Result<codec::Pair> (*priv)(BytesView);
};

std::optional<Codec> codecFor(KeyType type) {
  switch (type) {
    case KeyType::RSA: return Codec{codec::rsaPublic, codec::rsaPrivate};
    case KeyType::Ed25519: return Codec{codec::ed25519Public, codec::ed25519Private};
    case KeyType::Secp256k1: return Codec{codec::secp256k1Public, codec::secp256k1Private};
    case KeyType::ECDSA: return Codec{codec::ecdsaPublic, codec::ecdsaPrivate};
  }
  return std::nullopt;  // a value cast into the enum from outside input
}

// `data` points into the encoded message, so the message must stay alive until a codec has read
// it. Both unmarshal functions use it before they return.
struct KeyMessage {
  KeyType type;
  BytesView data;
};

// Both fields are required and may appear once; unknown fields are skipped
// as protobuf allows (the key's own encoding never contains them, so they
// do not reach marshal() or the peer ID).
Result<KeyMessage> decodeKeyMessage(BytesView encoded, size_t maxSize, const std::string& what) {
  // Checked before parsing, so the limit also bounds the work spent on unknown fields.
  if (encoded.size() > maxSize)
    return fail(what + ": message of " + std::to_string(encoded.size()) + " bytes exceeds " +
                std::to_string(maxSize));
  pb::Reader reader(encoded);
  std::optional<uint64_t> type;
  std::optional<BytesView> data;
  for (;;) {
    auto field = reader.next();
    // Two layers: an error means malformed protobuf, while a good result holding no field means
    // the end of the message.
    if (!field) return fail(field.error().wrap(what));
    if (!*field) break;
    const pb::Field& f = **field;
    if (f.number == kTypeField) {
      if (f.type != pb::WireType::Varint) return fail(what + ": key type is not a varint");
      // Ordinary protobuf parsing keeps the last of repeated values. Refusing the repeat leaves
      // one possible reading of a key.
      if (type) return fail(what + ": key type given twice");
      type = f.varint;
    } else if (f.number == kDataField) {
      if (f.type != pb::WireType::Len) return fail(what + ": key data is not a byte string");
      if (data) return fail(what + ": key data given twice");
      data = f.bytes;
    }
  }
  if (!type) return fail(what + ": missing key type");
  // Compared as a full 64-bit value before the cast, so a huge varint cannot be narrowed into a
  // valid type. ECDSA counts as the highest type: one numbered above it needs this line changed as
  // well as codecFor.
  if (*type > uint64_t(KeyType::ECDSA)) return fail(kUnsupportedType);
  if (!data) return fail(what + ": missing key data");
  return KeyMessage{KeyType(*type), *data};
}

// Writes the type first, whatever order the fields had when read, so equal type and data give
// equal bytes. A 32-byte Ed25519 public key takes 36: tag and type, tag and length, then the data.
Bytes encodeKeyMessage(KeyType type, BytesView data) {
  pb::Writer w;
  w.varintField(kTypeField, uint64_t(type));
  w.bytesField(kDataField, data);
  return w.take();
}

}  // namespace

std::string_view keyTypeName(KeyType type) {
  switch (type) {
    case KeyType::RSA: return "RSA";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::ECDSA: return "ECDSA";
  }
  return "unknown";
}

// Fills in the members of both key classes. The factories below come through here with what a
// codec has already validated, so a key's type, bytes and implementation agree.
struct KeyAssembler {
  static PublicKey publicKey(KeyType type, codec::Half half) {
    PublicKey key;
    key.type_ = type;
    key.raw_ = std::move(half.raw);
    key.impl_ = std::move(half.impl);
    return key;
  }
  // Takes the codec's Result as it is, so a codec error reaches the caller unchanged and callers
  // need no check of their own.
  static Result<PrivateKey> privateKey(KeyType type, Result<codec::Pair> pair) {
    if (!pair) return pair.error();
    PrivateKey key;
    key.type_ = type;
    key.raw_ = std::move(pair->priv.raw);
    key.impl_ = std::move(pair->priv.impl);
    // The public half is stored with the private key under the same type, so it need not be
    // derived again.
    key.pub_ = publicKey(type, std::move(pair->pub));
    return key;
  }
};

// ---- PublicKey

Result<PublicKey> PublicKey::unmarshal(BytesView encoded) {
  auto msg = decodeKeyMessage(encoded, kMaxPublicKeyMessage, "public key");
  if (!msg) return msg.error();
  return fromRaw(msg->type, msg->data);
}

// `data` is the bare Data field without the protobuf framing; unmarshal strips that and ends here.
Result<PublicKey> PublicKey::fromRaw(KeyType type, BytesView data) {
  auto codec = codecFor(type);
  if (!codec) return fail(kUnsupportedType);
  auto half = codec->pub(data);
  if (!half) return half.error();
  return KeyAssembler::publicKey(type, std::move(*half));
}

Bytes PublicKey::marshal() const { return encodeKeyMessage(type_, raw_); }

bool PublicKey::verify(BytesView message, BytesView signature) const {
  // A key with no implementation, such as a default-constructed one, verifies nothing. The size
  // limits come first, so an empty or oversized signature costs no cryptographic work.
  if (!impl_ || signature.empty() || signature.size() > kMaxSignatureSize) return false;
  return impl_->verify(message, signature);
}

// ---- PrivateKey

Result<PrivateKey> PrivateKey::generateEd25519() { return generate(KeyType::Ed25519); }

// `rsaBits` is read for RSA alone and ignored for the other types.
Result<PrivateKey> PrivateKey::generate(KeyType type, unsigned rsaBits) {
  switch (type) {
    case KeyType::RSA: return KeyAssembler::privateKey(type, codec::rsaGenerate(rsaBits));
    case KeyType::Ed25519: return KeyAssembler::privateKey(type, codec::ed25519Generate());
    case KeyType::Secp256k1: return KeyAssembler::privateKey(type, codec::secp256k1Generate());
    case KeyType::ECDSA: return KeyAssembler::privateKey(type, codec::ecdsaGenerate());
  }
  return fail(kUnsupportedType);
}

Result<PrivateKey> PrivateKey::fromEd25519Seed(BytesView seed) {
  return KeyAssembler::privateKey(KeyType::Ed25519, codec::ed25519FromSeed(seed));
}

Result<PrivateKey> PrivateKey::unmarshal(BytesView encoded) {
  auto msg = decodeKeyMessage(encoded, kMaxPrivateKeyMessage, "private key");
  if (!msg) return msg.error();
  return fromRaw(msg->type, msg->data);
}

// Expects the codec's own private form: for Ed25519 that is 64 or 96 bytes, so a bare 32-byte seed
// fails here and belongs in fromEd25519Seed.
Result<PrivateKey> PrivateKey::fromRaw(KeyType type, BytesView data) {
  auto codec = codecFor(type);
  if (!codec) return fail(kUnsupportedType);
  return KeyAssembler::privateKey(type, codec->priv(data));
}

// The result contains the private key itself. It is made from the canonical bytes, so it can
// differ from the message the key was read from.
Bytes PrivateKey::marshal() const { return encodeKeyMessage(type_, raw_); }

Result<Bytes> PrivateKey::sign(BytesView message) const {
  if (!impl_) return fail("sign: empty private key");
  return impl_->sign(message);
}

}  // namespace p2p::crypto
