// Ed25519 keys: RFC 8032 signatures, the 64- and 96-byte private forms and
// what a decoder of either must refuse.
#include <gtest/gtest.h>

#include "p2p/crypto/keys.h"
#include "test_util.h"

namespace p2p::crypto {
namespace {

using test::hex;

// All fields are hex text. The seed and public key are 32 bytes each; the signature is 64 bytes, R
// followed by the scalar S.
struct Rfc8032Case {
  const char* seed;
  const char* pub;
  const char* message;
  const char* signature;
};
// Later tests borrow these entries by index as ready key material.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    auto key = PrivateKey::fromEd25519Seed(hex(c.seed));
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(toHex(key->publicKey().raw()), c.pub);
    // The raw private form is the seed followed by the public key, 32 + 32 = 64 bytes.
    EXPECT_EQ(key->raw(), [&] { Bytes r = hex(c.seed); append(r, hex(c.pub)); return r; }());
    auto sig = key->sign(hex(c.message));
    ASSERT_TRUE(sig);
    // Ed25519 signing uses no randomness, so the signature can be compared byte for byte and not
    // just verified.
    EXPECT_EQ(toHex(*sig), c.signature);
    auto pub = PublicKey::fromRaw(KeyType::Ed25519, hex(c.pub));
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->verify(hex(c.message), hex(c.signature)));
  }
}

TEST(Ed25519, SignatureWithUnreducedScalarIsRejected) {
  // S + L verifies under a lax check of the group equation but is not the
  // signature; accepting it would make every signature malleable.
  const auto& c = kRfc8032[0];
  Bytes sig = hex(c.signature);
  // The group order L, least significant byte first, which is also how S is stored in bytes 32 to
  // 63 of the signature.
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // Plain addition with carry from the lowest byte up. The first step is 0x5f + 0xed = 0x14c,
    // which stores 0x4c and carries 1.
    unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = uint8_t(sum);
    carry = sum >> 8;
  }
  // S is below L and L is only slightly above 2^252, so the sum fits in 32 bytes. A carry left
  // over would mean the altered scalar is no longer S + L.
  ASSERT_EQ(carry, 0u);
  auto pub = PublicKey::fromRaw(KeyType::Ed25519, hex(c.pub));
  ASSERT_TRUE(pub);
  EXPECT_FALSE(pub->verify(hex(c.message), sig));
}

TEST(Ed25519, PrivateFormsAndTheirErrors) {
  const auto& c = kRfc8032[1];
  const Bytes seed = hex(c.seed), pub = hex(c.pub);
  Bytes form64 = seed;
  append(form64, pub);
  Bytes form96 = form64;
  append(form96, pub);

  auto from96 = PrivateKey::fromRaw(KeyType::Ed25519, form96);
  ASSERT_TRUE(from96) << from96.error().message;
  // The extra copy of the public key in the 96-byte form is checked and then dropped.
  EXPECT_EQ(from96->raw(), form64);  // always written back in the 64-byte form

  Bytes badRedundant = form96;
  // Byte 95 lies in the last third, so the two copies of the public key now disagree while the
  // first still matches the seed.
  badRedundant.back() ^= 1;
  Bytes foreignPublic = form64;
  // Byte 40 is in the public half, which starts at 32, so the seed is untouched.
  foreignPublic[40] ^= 1;
  Bytes foreignPublic96 = foreignPublic;
  // Repeats the altered public half so that both copies agree. The redundancy check then passes,
  // and only deriving the public key from the seed can expose the mismatch.
  append(foreignPublic96, BytesView(foreignPublic).subspan(32));
  struct Case { const char* name; Bytes data; std::string error; };
  const Case cases[] = {
      {"empty", {}, "expected ed25519 data size to be 64 or 96, got 0"},
      {"seed only", seed, "expected ed25519 data size to be 64 or 96, got 32"},
      {"63 bytes", Bytes(form64.begin(), form64.end() - 1), "expected ed25519 data size to be 64 or 96, got 63"},
      {"65 bytes", [&] { Bytes b = form64; b.push_back(0); return b; }(),
       "expected ed25519 data size to be 64 or 96, got 65"},
      {"97 bytes", [&] { Bytes b = form96; b.push_back(0); return b; }(),
       "expected ed25519 data size to be 64 or 96, got 97"},
      {"96 bytes, last third differs", badRedundant, "expected redundant ed25519 public key to be redundant"},
      {"64 bytes, public key of another seed", foreignPublic,
       "ed25519 private key: public key does not belong to the seed"},
      {"96 bytes, public key of another seed", foreignPublic96,
       "ed25519 private key: public key does not belong to the seed"},
  };
  for (const auto& k : cases) {
    auto key = PrivateKey::fromRaw(KeyType::Ed25519, k.data);
    ASSERT_FALSE(key) << k.name;
    // Messages are compared whole, so a change of wording in the decoder fails here too.
    EXPECT_EQ(key.error().message, k.error) << k.name;
  }
}

TEST(Ed25519, PublicKeyAndSignatureSizes) {
  const auto& c = kRfc8032[2];
  // A public key is exactly 32 bytes: the sizes next to it fail, and so does 64, the length of the
  // private form.
  for (size_t n : {0, 31, 33, 64}) EXPECT_FALSE(PublicKey::fromRaw(KeyType::Ed25519, Bytes(n, 7))) << n;
  auto pub = PublicKey::fromRaw(KeyType::Ed25519, hex(c.pub));
  ASSERT_TRUE(pub);
  Bytes sig = hex(c.signature);
  EXPECT_FALSE(pub->verify(hex(c.message), BytesView(sig).first(63)));
  // With one byte added back after the full signature, the first 64 bytes are right, yet the
  // length alone must refuse it.
  sig.push_back(0);
  EXPECT_FALSE(pub->verify(hex(c.message), sig));
}

TEST(Ed25519, GeneratedKeysAreFreshAndDeterministicSigners) {
  auto a = PrivateKey::generateEd25519(), b = PrivateKey::generateEd25519();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->type(), KeyType::Ed25519);
  EXPECT_EQ(a->raw().size(), 64u);
  // Two calls must not return the same key, which would point to a fixed or repeated seed.
  EXPECT_NE(a->raw(), b->raw());
  auto s1 = a->sign(asBytes("m")), s2 = a->sign(asBytes("m"));
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  // The first half of the raw form is the seed, so a key rebuilt from it must have the same public
  // half.
  auto fromSeed = PrivateKey::fromEd25519Seed(BytesView(a->raw()).first(32));
  ASSERT_TRUE(fromSeed);
  EXPECT_EQ(fromSeed->publicKey(), a->publicKey());
  EXPECT_FALSE(PrivateKey::fromEd25519Seed(Bytes(31, 1)));
}

}  // namespace
}  // namespace p2p::crypto
