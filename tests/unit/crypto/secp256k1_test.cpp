// Secp256k1 keys: accepted point encodings, scalar range, and signatures
// that are deterministic and low-S, the only form that verifies.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>

#include "key_fixtures.h"
#include "openssl_fixtures.h"
#include "p2p/crypto/keys.h"
#include "test_util.h"

namespace p2p::crypto {
namespace {

using test::hex;

// The order n of the secp256k1 group, big-endian. Private scalars run from 1 to n - 1, and the
// signature tests halve it to tell low S from high S.
constexpr const char* kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// The y of this point is even (it ends in b8), which is why the compressed form starts with 02.
constexpr const char* kGeneratorCompressed = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr const char* kGeneratorUncompressed =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

TEST(Secp256k1, PublicKeyEncodings) {
  const Bytes compressed = hex(kGeneratorCompressed), uncompressed = hex(kGeneratorUncompressed);
  // Takes its argument by value, so the shared encodings stay unchanged for the other cases.
  auto withPrefix = [](Bytes b, uint8_t prefix) { b[0] = prefix; return b; };
  Bytes offCurve = uncompressed;
  // The last byte of y turns from b8 to b9. Length and prefix are still right, so only a check of
  // the curve equation can refuse this one.
  offCurve.back() ^= 1;
  struct Case { const char* name; Bytes data; bool ok; };
  // Because y is even, prefix 6 is the consistent hybrid form and 7 the inconsistent one; both are
  // refused. The all-ff x is larger than the field prime, and the 32-byte case is a bare x without
  // its prefix.
  const Case cases[] = {
      {"compressed", compressed, true},
      {"uncompressed", uncompressed, true},
      {"hybrid, even y", withPrefix(uncompressed, 6), false},
      {"hybrid, odd y", withPrefix(uncompressed, 7), false},
      {"uncompressed prefix on 33 bytes", withPrefix(compressed, 4), false},
      {"compressed prefix on 65 bytes", withPrefix(uncompressed, 2), false},
      {"point off the curve", offCurve, false},
      {"x beyond the field", hex("02ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), false},
      {"32 bytes", Bytes(compressed.begin() + 1, compressed.end()), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    auto key = PublicKey::fromRaw(KeyType::Secp256k1, c.data);
    ASSERT_EQ(bool(key), c.ok) << c.name;
    // Either input form is kept compressed, so one key has one peer ID.
    if (c.ok) {
      EXPECT_EQ(key->raw(), compressed) << c.name;
    }
  }
}

TEST(Secp256k1, PrivateScalarRange) {
  Bytes orderMinusOne = hex(kOrder);
  // The order ends in 0x41, so taking one from the last byte needs no borrow.
  orderMinusOne.back() -= 1;
  Bytes one(32, 0);
  one.back() = 1;
  struct Case { const char* name; Bytes data; bool ok; };
  // Thirty-one bytes of 01 would be a number within range, so that case is refused for its length
  // alone.
  const Case cases[] = {
      {"one", one, true},
      {"order - 1", orderMinusOne, true},
      {"zero", Bytes(32, 0), false},
      {"order", hex(kOrder), false},
      {"all ones", Bytes(32, 0xff), false},
      {"31 bytes", Bytes(31, 1), false},
      {"33 bytes", Bytes(33, 1), false},
  };
  for (const auto& c : cases) {
    auto key = PrivateKey::fromRaw(KeyType::Secp256k1, c.data);
    // A fatal check, so that the key is not dereferenced below when parsing gave the wrong
    // outcome.
    ASSERT_EQ(bool(key), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(key->raw(), c.data) << c.name;
    }
  }
  // One times the generator is the generator itself, which gives an expected public key without a
  // second implementation.
  auto generatorKey = PrivateKey::fromRaw(KeyType::Secp256k1, one);
  ASSERT_TRUE(generatorKey);
  EXPECT_EQ(toHex(generatorKey->publicKey().raw()), kGeneratorCompressed);
}

// r and s of a DER signature, and a DER signature from them.
std::pair<test::Bn, test::Bn> parseSig(const Bytes& der) {
  // The decoder advances the pointer it is given, so it gets a local one.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  EXPECT_NE(sig, nullptr);
  // The get0 calls return numbers that still belong to sig, so they are copied before it is freed.
  test::Bn r(BN_dup(ECDSA_SIG_get0_r(sig))), s(BN_dup(ECDSA_SIG_get0_s(sig)));
  ECDSA_SIG_free(sig);
  return {std::move(r), std::move(s)};
}
Bytes encodeSig(const BIGNUM* r, const BIGNUM* s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 takes ownership of the numbers it is handed. Passing copies leaves the caller's r and s
  // valid and avoids a double free.
  ECDSA_SIG_set0(sig, BN_dup(r), BN_dup(s));
  // A null output pointer makes OpenSSL allocate the buffer, which has to go back through
  // OPENSSL_free once copied.
  unsigned char* out = nullptr;
  int len = i2d_ECDSA_SIG(sig, &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return der;
}

TEST(Secp256k1, SignaturesAreDeterministicAndLowSAndTheirHighSTwinIsRefused) {
  auto key = PrivateKey::unmarshal(hex(test::kSecp256k1Private));
  ASSERT_TRUE(key);
  const auto& pub = key->publicKey();
  auto order = test::bnHex(kOrder);
  test::Bn half(BN_dup(order.get()));
  // The order is odd, so the shift gives (n - 1) / 2. Of s and n - s exactly one is at or below
  // that.
  BN_rshift1(half.get(), half.get());
  for (int i = 0; i < 8; ++i) {
    const std::string msg = "message " + std::to_string(i);
    auto sig = key->sign(asBytes(msg));
    auto again = key->sign(asBytes(msg));
    ASSERT_TRUE(sig && again);
    EXPECT_EQ(*sig, *again) << "RFC 6979 nonces make signing deterministic";
    auto [r, s] = parseSig(*sig);
    EXPECT_LE(BN_cmp(s.get(), half.get()), 0) << "signature is not low-S";
    EXPECT_TRUE(pub.verify(asBytes(msg), *sig));

    test::Bn highS(BN_new());
    BN_sub(highS.get(), order.get(), s.get());
    // Valid for the group equation, but the malleated copy of a signature;
    // js-libp2p refuses it too.
    EXPECT_FALSE(pub.verify(asBytes(msg), encodeSig(r.get(), highS.get())));
    // The control for the refusal above: the same re-encoding with the original s verifies, so it
    // was the value of s that was refused and not the encoding.
    EXPECT_TRUE(pub.verify(asBytes(msg), encodeSig(r.get(), s.get())));

    // The DER structure has to fill the whole input, or one signature could be written in many
    // ways.
    Bytes trailing = *sig;
    trailing.push_back(0);
    EXPECT_FALSE(pub.verify(asBytes(msg), trailing));
    // s = order is out of range, not a disguised s = 0.
    EXPECT_FALSE(pub.verify(asBytes(msg), encodeSig(r.get(), order.get())));
  }
}

TEST(Secp256k1, InteroperatesWithOpenSsl) {
  // OpenSSL's secp256k1: another implementation, random nonces, and high-S
  // signatures about half of the time, which verify once normalised.
  auto ossl = test::ecKey("secp256k1");
  ASSERT_TRUE(ossl);
  auto priv = test::bnParam(ossl.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  Bytes scalar(32);
  // Padding keeps leading zero bytes. Without it a small scalar would come out shorter than the 32
  // bytes that fromRaw requires.
  ASSERT_EQ(BN_bn2binpad(priv.get(), scalar.data(), int(scalar.size())), 32);
  auto key = PrivateKey::fromRaw(KeyType::Secp256k1, scalar);
  ASSERT_TRUE(key);

  // Set before the public key is read, as the 33-byte buffer has no room for the 65-byte
  // uncompressed form.
  test::setString(ossl.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
  Bytes point(33);
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(ossl.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size(), &len), 1);
  EXPECT_EQ(key->publicKey().raw(), point);

  auto order = test::bnHex(kOrder);
  test::Bn half(BN_dup(order.get()));
  BN_rshift1(half.get(), half.get());
  for (int i = 0; i < 8; ++i) {
    const std::string msg = "from openssl " + std::to_string(i);
    const Bytes theirs = test::opensslSign(ossl.get(), asBytes(msg));
    auto [r, s] = parseSig(theirs);
    const bool lowS = BN_cmp(s.get(), half.get()) <= 0;
    // Tested for equality with lowS, so whichever kind OpenSSL produced, the outcome is checked:
    // low S must verify and high S must fail.
    EXPECT_EQ(key->publicKey().verify(asBytes(msg), theirs), lowS) << i;
    // Replaces a high s by n - s, after which the signature has to verify in either case.
    if (!lowS) BN_sub(s.get(), order.get(), s.get());
    EXPECT_TRUE(key->publicKey().verify(asBytes(msg), encodeSig(r.get(), s.get()))) << i;

    // The other direction: OpenSSL accepts our signature as DER over the SHA-256 digest of the
    // message.
    auto ours = key->sign(asBytes(msg));
    ASSERT_TRUE(ours);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, ossl.get(), nullptr), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, ours->data(), ours->size(), asBytes(msg).data(), msg.size()), 1) << i;
    EVP_MD_CTX_free(ctx);
  }
}

}  // namespace
}  // namespace p2p::crypto
