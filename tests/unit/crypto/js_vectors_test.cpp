// Known answers from js-libp2p: the same keys decode to the same bytes and
// peer IDs here, js's signatures verify exactly when js says they do, and
// deterministic signatures come out byte for byte the same.
#include <gtest/gtest.h>

#include "js_vectors.h"
#include "p2p/crypto/keys.h"

namespace p2p::crypto {
namespace {

using test::JsKey;
using test::jsKeys;

KeyType typeOf(const std::string& jsName) {
  if (jsName == "Ed25519") return KeyType::Ed25519;
  if (jsName == "secp256k1") return KeyType::Secp256k1;
  if (jsName == "ECDSA") return KeyType::ECDSA;
  EXPECT_EQ(jsName, "RSA");
  return KeyType::RSA;
}

// js writes ECDSA public keys in a form of its own, where other libp2p
// implementations (and we) write SubjectPublicKeyInfo; we read both.
bool jsPublicFormDiffers(const JsKey& k) { return k.type == "ECDSA"; }

TEST(JsVectors, KeysDecodeToTheSameBytesAndPeerIds) {
  for (const JsKey& k : jsKeys()) {
    SCOPED_TRACE(k.type);
    auto priv = PrivateKey::unmarshal(k.privateKeyProtobuf);
    ASSERT_TRUE(priv) << priv.error().message;
    EXPECT_EQ(priv->type(), typeOf(k.type));
    EXPECT_EQ(priv->raw(), k.privateKeyData);
    EXPECT_EQ(priv->marshal(), k.privateKeyProtobuf);

    auto pub = PublicKey::unmarshal(k.publicKeyProtobuf);
    ASSERT_TRUE(pub) << pub.error().message;
    EXPECT_EQ(pub->raw(), k.publicKeyData);
    EXPECT_EQ(pub->marshal(), k.publicKeyProtobuf);
    const PeerId id = pub->peerId();
    EXPECT_EQ(id.toBase58(), k.peerIdBase58);
    EXPECT_EQ(id.toCidBase32(), k.peerIdCid);
    EXPECT_EQ(id.bytes(), k.peerIdMultihash);

    if (jsPublicFormDiffers(k)) {
      EXPECT_NE(priv->publicKey().raw(), k.publicKeyData);
    } else {
      EXPECT_EQ(priv->publicKey(), *pub);
      EXPECT_EQ(priv->peerId(), id);
    }
  }
}

TEST(JsVectors, SignaturesVerifyExactlyWhenJsSaysSo) {
  for (const JsKey& k : jsKeys()) {
    auto priv = PrivateKey::unmarshal(k.privateKeyProtobuf);
    auto pub = PublicKey::unmarshal(k.publicKeyProtobuf);
    ASSERT_TRUE(priv && pub) << k.type;
    ASSERT_GE(k.signatures.size(), 4u) << k.type;
    for (const auto& s : k.signatures) {
      // DER is the ECDSA signature form everywhere but js, which only takes
      // r||s: a DER signature js refuses is one we must accept.
      const bool expected = s.jsVerify || (k.type == "ECDSA" && s.note == "same signature in DER");
      EXPECT_EQ(pub->verify(s.message, s.signature), expected) << k.type << ": " << s.note;
      // The public half derived from the private key is the same key.
      EXPECT_EQ(priv->publicKey().verify(s.message, s.signature), expected) << k.type << ": " << s.note;
    }
  }
}

TEST(JsVectors, OurSignaturesMatchOrVerifyUnderJsKeys) {
  for (const JsKey& k : jsKeys()) {
    auto priv = PrivateKey::unmarshal(k.privateKeyProtobuf);
    auto pub = PublicKey::unmarshal(k.publicKeyProtobuf);
    ASSERT_TRUE(priv && pub) << k.type;
    for (const auto& s : k.signatures) {
      if (s.note != "made by js") continue;
      auto ours = priv->sign(s.message);
      ASSERT_TRUE(ours) << k.type;
      if (k.type == "ECDSA") {
        // ECDSA nonces are random: equal bytes are not expected.
        EXPECT_TRUE(pub->verify(s.message, *ours)) << k.type;
      } else {
        // Ed25519, PKCS#1 v1.5 and RFC 6979 secp256k1 are deterministic.
        EXPECT_EQ(toHex(*ours), toHex(s.signature)) << k.type << ": \"" << asText(s.message) << "\"";
      }
    }
  }
}

}  // namespace
}  // namespace p2p::crypto
