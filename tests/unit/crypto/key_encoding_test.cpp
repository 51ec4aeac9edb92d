// The protobuf framing shared by every key type, and the published key
// pairs of each type decoded, re-encoded and used.
#include <gtest/gtest.h>

#include <optional>

#include "key_fixtures.h"
#include "p2p/base/protobuf.h"
#include "p2p/crypto/keys.h"
#include "test_util.h"

namespace p2p::crypto {
namespace {

using test::hex;

// Frames a key by hand: the type as varint field 1, the data as bytes field 2. The type is a plain
// integer so that numbers outside KeyType can be framed too. For type 1 and 32 bytes of data the
// result starts 08 01 12 20, then the data.
Bytes keyMessage(uint64_t type, BytesView data) {
  pb::Writer w;
  w.varintField(1, type);
  w.bytesField(2, data);
  return w.take();
}

// One message and the outcome that both PublicKey::unmarshal and PrivateKey::unmarshal must give
// for it.
struct FramingCase {
  const char* name;
  Bytes message;
  // nullopt: accepted; otherwise the error must contain this text.
  std::optional<std::string> error;
};

// goodData must be raw Ed25519 data for the half under test, since the well-formed messages frame
// it as type 1. maxSize is that half's message limit and shapes just the oversized case.
std::vector<FramingCase> framingCases(BytesView goodData, size_t maxSize) {
  auto build = [](auto&& fill) {
    pb::Writer w;
    fill(w);
    return w.take();
  };
  return {
      {"well formed", keyMessage(1, goodData), std::nullopt},
      {"data before type", build([&](pb::Writer& w) { w.bytesField(2, goodData); w.varintField(1, 1); }),
       std::nullopt},
      {"unknown field skipped",
       build([&](pb::Writer& w) { w.varintField(1, 1); w.bytesField(2, goodData); w.varintField(7, 9); }),
       std::nullopt},
      {"empty message", {}, "missing key type"},
      {"type only", build([](pb::Writer& w) { w.varintField(1, 1); }), "missing key data"},
      {"data only", build([&](pb::Writer& w) { w.bytesField(2, goodData); }), "missing key type"},
      {"type 4", keyMessage(4, goodData), "invalid or unsupported key type"},
      // Would be type 1 if truncated to 32 bits, as some decoders do.
      {"type 2^32+1", keyMessage((uint64_t(1) << 32) + 1, goodData), "invalid or unsupported key type"},
      {"type as bytes", build([&](pb::Writer& w) { w.bytesField(1, goodData); w.bytesField(2, goodData); }),
       "key type is not a varint"},
      {"data as varint", build([](pb::Writer& w) { w.varintField(1, 1); w.varintField(2, 5); }),
       "key data is not a byte string"},
      {"type twice",
       build([&](pb::Writer& w) { w.varintField(1, 1); w.varintField(1, 1); w.bytesField(2, goodData); }),
       "key type given twice"},
      {"data twice",
       build([&](pb::Writer& w) { w.varintField(1, 1); w.bytesField(2, goodData); w.bytesField(2, goodData); }),
       "key data given twice"},
      {"truncated data", [&] { Bytes m = keyMessage(1, goodData); m.pop_back(); return m; }(), "protobuf"},
      {"garbage tag", [&] { Bytes m = keyMessage(1, goodData); m.push_back(0xff); return m; }(), "protobuf"},
      {"oversized", build([&](pb::Writer& w) {
         // Type and data are good, and field 9 is an unknown field like the 7 skipped above. Its
         // maxSize bytes plus their tag and length push the message over the limit, so size is the
         // one reason to refuse it.
         w.varintField(1, 1);
         w.bytesField(2, goodData);
         w.bytesField(9, Bytes(maxSize, 0));
       }),
       "exceeds"},
  };
}

TEST(KeyFraming, PublicKeyMessages) {
  const Bytes encoded = hex(test::kEd25519Public);
  // Drops the four framing bytes: type tag, type, data tag and length. The length fits in one byte
  // because it is below 128.
  const Bytes pubRaw(encoded.begin() + 4, encoded.end());
  ASSERT_EQ(pubRaw.size(), 32u);
  for (const auto& c : framingCases(pubRaw, kMaxPublicKeyMessage)) {
    auto key = PublicKey::unmarshal(c.message);
    if (!c.error) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().message;
      EXPECT_EQ(key->raw(), pubRaw) << c.name;
      // Whatever the input looked like, the key re-encodes in one form.
      EXPECT_EQ(key->marshal(), encoded) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      // The table holds fragments, so the message is searched for the text and not compared whole.
      EXPECT_NE(key.error().message.find(*c.error), std::string::npos)
          << c.name << ": " << key.error().message;
    }
  }
}

TEST(KeyFraming, PrivateKeyMessages) {
  const Bytes encoded = hex(test::kEd25519Private);
  // The framing is again four bytes, as a length of 64 still fits in one varint byte. The 64 bytes
  // are the 32-byte seed followed by the 32-byte public key.
  const Bytes privRaw(encoded.begin() + 4, encoded.end());
  ASSERT_EQ(privRaw.size(), 64u);
  for (const auto& c : framingCases(privRaw, kMaxPrivateKeyMessage)) {
    auto key = PrivateKey::unmarshal(c.message);
    if (!c.error) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().message;
      // Reordered fields and skipped unknown ones must leave no trace: the accepted cases marshal
      // to the same published bytes.
      EXPECT_EQ(key->marshal(), encoded) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_NE(key.error().message.find(*c.error), std::string::npos)
          << c.name << ": " << key.error().message;
    }
  }
}

// Compares the whole message, where the framing table looks for a fragment. The data has Ed25519
// lengths, 32 and 64 bytes, so that the type number is what stands out as wrong.
TEST(KeyFraming, UnsupportedTypeTextIsExact) {
  for (uint64_t type : {uint64_t(4), uint64_t(5), uint64_t(1000)}) {
    auto pub = PublicKey::unmarshal(keyMessage(type, Bytes(32, 1)));
    auto priv = PrivateKey::unmarshal(keyMessage(type, Bytes(64, 1)));
    ASSERT_FALSE(pub);
    ASSERT_FALSE(priv);
    EXPECT_EQ(pub.error().message, "invalid or unsupported key type");
    EXPECT_EQ(priv.error().message, "invalid or unsupported key type");
  }
  // fromRaw takes no protobuf message, so an enum value outside the known ones has to be refused
  // on this path as well.
  auto raw = PublicKey::fromRaw(KeyType(9), Bytes(32, 1));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message, "invalid or unsupported key type");
}

TEST(KeyFraming, DataOfOneTypeIsNotAcceptedAsAnother) {
  // A valid Ed25519 public key is 32 bytes that mean nothing to the others.
  const Bytes encoded = hex(test::kEd25519Public);
  const Bytes pub32(encoded.begin() + 4, encoded.end());
  // 0, 2 and 3 are the protobuf numbers of RSA, secp256k1 and ECDSA. A compressed secp256k1 point
  // takes 33 bytes, and the other two expect DER.
  for (uint64_t type : {0, 2, 3}) EXPECT_FALSE(PublicKey::unmarshal(keyMessage(type, pub32))) << type;
}

// Both strings are hex of complete protobuf messages, framing included, so they go to unmarshal
// and are compared with marshal output directly.
struct Published {
  KeyType type;
  const char* priv;
  const char* pub;
};
const Published kPublished[] = {
    {KeyType::RSA, test::kRsaPrivate, test::kRsaPublic},
    {KeyType::Ed25519, test::kEd25519Private, test::kEd25519Public},
    {KeyType::Secp256k1, test::kSecp256k1Private, test::kSecp256k1Public},
    {KeyType::ECDSA, test::kEcdsaPrivate, test::kEcdsaPublic},
};

TEST(PublishedKeys, PrivateKeyYieldsItsPublicKeyAndBothReencodeIdentically) {
  for (const auto& c : kPublished) {
    SCOPED_TRACE(std::string(keyTypeName(c.type)));
    auto priv = PrivateKey::unmarshal(hex(c.priv));
    ASSERT_TRUE(priv) << priv.error().message;
    auto pub = PublicKey::unmarshal(hex(c.pub));
    ASSERT_TRUE(pub) << pub.error().message;
    EXPECT_EQ(priv->type(), c.type);
    EXPECT_EQ(pub->type(), c.type);
    // The left side is derived from the private key and the right side decoded from its own
    // message, so this ties the two published halves together.
    EXPECT_EQ(priv->publicKey(), *pub);
    EXPECT_EQ(priv->marshal(), hex(c.priv));
    EXPECT_EQ(pub->marshal(), hex(c.pub));

    auto sig = priv->sign(asBytes("a message"));
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_TRUE(pub->verify(asBytes("a message"), *sig));
    // The last letter differs, e against f, so a verifier that ignored the end of the message
    // would be caught.
    EXPECT_FALSE(pub->verify(asBytes("a messagf"), *sig));
  }
}

TEST(GeneratedKeys, EveryTypeRoundTripsSignsAndVerifies) {
  const BytesView message = asBytes("sign me");
  for (KeyType type : {KeyType::RSA, KeyType::Ed25519, KeyType::Secp256k1, KeyType::ECDSA}) {
    SCOPED_TRACE(std::string(keyTypeName(type)));
    auto key = PrivateKey::generate(type);
    auto other = PrivateKey::generate(type);
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_TRUE(other) << other.error().message;
    // Two calls must give different keys; a generator stuck on one output would pass the round
    // trips below.
    EXPECT_NE(key->publicKey(), other->publicKey());

    auto again = PrivateKey::unmarshal(key->marshal());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->raw(), key->raw());
    EXPECT_EQ(again->publicKey(), key->publicKey());
    auto pub = PublicKey::unmarshal(key->publicKey().marshal());
    ASSERT_TRUE(pub) << pub.error().message;
    EXPECT_EQ(*pub, key->publicKey());

    auto sig = key->sign(message);
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_TRUE(pub->verify(message, *sig));
    // A key decoded again signs for the same public key.
    auto sig2 = again->sign(message);
    ASSERT_TRUE(sig2);
    // Checked by verifying and not by comparing with sig, because ECDSA signatures of one message
    // may differ from call to call.
    EXPECT_TRUE(pub->verify(message, *sig2));

    Bytes flipped = *sig;
    // Flips one bit in the middle byte. In a 64-byte Ed25519 signature that is index 32, the first
    // byte of the second half.
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_FALSE(pub->verify(message, flipped));
    EXPECT_FALSE(pub->verify(asBytes("sign mE"), *sig));
    EXPECT_FALSE(other->publicKey().verify(message, *sig));
    EXPECT_FALSE(pub->verify(message, {}));
    // Signatures one byte short, and below one byte long, must fail too: the length has to be
    // exact, not just the leading bytes right.
    EXPECT_FALSE(pub->verify(message, BytesView(*sig).first(sig->size() - 1)));
    Bytes longer = *sig;
    longer.push_back(0);
    EXPECT_FALSE(pub->verify(message, longer));
    // One byte above the size limit, so even input longer than an acceptable signature gives a
    // plain false.
    EXPECT_FALSE(pub->verify(message, Bytes(kMaxSignatureSize + 1, 0)));
  }
}

// Default-constructed keys hold no key material. Signing must return an error and verifying must
// return false, so callers can use such a key without calling valid() first.
TEST(GeneratedKeys, EmptyKeysNeitherSignNorVerify) {
  PrivateKey priv;
  PublicKey pub;
  EXPECT_FALSE(priv.valid());
  EXPECT_FALSE(pub.valid());
  EXPECT_FALSE(priv.sign(asBytes("x")));
  EXPECT_FALSE(pub.verify(asBytes("x"), Bytes(64, 0)));
}

}  // namespace
}  // namespace p2p::crypto
