// RSA keys: size and exponent bounds, the one DER structure each half
// accepts, and signatures that match an independent PKCS#1 v1.5 signer.
#include <gtest/gtest.h>

#include "openssl_fixtures.h"
#include "p2p/crypto/keys.h"
#include "test_util.h"

namespace p2p::crypto {
namespace {

using test::der;

// Generating RSA keys is slow, so two are made once and shared by the tests in this suite. The
// static pointers own them: release() takes them from their smart pointers and TearDownTestSuite
// frees them. Tests must not modify or free them.
struct RsaFixture : ::testing::Test {
  static void SetUpTestSuite() {
    key2048 = test::rsaKey(2048).release();
    other2048 = test::rsaKey(2048).release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key2048);
    EVP_PKEY_free(other2048);
  }
  static EVP_PKEY* key2048;
  static EVP_PKEY* other2048;
};
EVP_PKEY* RsaFixture::key2048 = nullptr;
EVP_PKEY* RsaFixture::other2048 = nullptr;

// A failed ASSERT returns from this helper but not from the calling test, so later checks there
// still run. ASSERT also requires the function to return void.
void expectError(const Result<PublicKey>& r, const std::string& part, const char* name) {
  ASSERT_FALSE(r) << name;
  EXPECT_NE(r.error().message.find(part), std::string::npos) << name << ": " << r.error().message;
}
void expectError(const Result<PrivateKey>& r, const std::string& part, const char* name) {
  ASSERT_FALSE(r) << name;
  EXPECT_NE(r.error().message.find(part), std::string::npos) << name << ": " << r.error().message;
}

TEST_F(RsaFixture, ModulusAndExponentBounds) {
  auto small = test::rsaKey(1024);
  expectError(PublicKey::fromRaw(KeyType::RSA, der(small.get(), "SubjectPublicKeyInfo")),
              "1024-bit modulus is smaller than the minimum of 2048", "1024 public");
  expectError(PrivateKey::fromRaw(KeyType::RSA, der(small.get(), "type-specific")),
              "1024-bit modulus is smaller than the minimum of 2048", "1024 private");
  // Generation has bounds of its own to check: 1024 is below the minimum, and 8193 is one bit
  // above the maximum.
  EXPECT_FALSE(PrivateKey::generate(KeyType::RSA, 1024));
  EXPECT_FALSE(PrivateKey::generate(KeyType::RSA, 8193));

  // Public keys need no factorisation, so the bounds can be probed with
  // made-up moduli.
  auto n = [](int bits) {
    // Setting the top bit fixes the exact bit length, and setting bit 0 makes the number odd, as
    // an RSA modulus must be. n(2048) is 2^2047 + 1.
    test::Bn b(BN_new());
    BN_set_bit(b.get(), bits - 1);
    BN_set_bit(b.get(), 0);
    return b;
  };
  auto e = test::bnParam(key2048, OSSL_PKEY_PARAM_RSA_E);
  // A null error means that the key must be accepted. The exponents are hex: 10001 is 65537, and
  // 10000 is the even 65536.
  struct Case { const char* name; test::Bn n; test::Bn e; const char* error; };
  Case cases[] = {
      {"8192 bits", n(8192), test::bnHex("10001"), nullptr},
      {"8200 bits", n(8200), test::bnHex("10001"), "8200-bit modulus exceeds the maximum of 8192"},
      {"exponent 3", n(2048), test::bnHex("3"), nullptr},
      {"exponent 1", n(2048), test::bnHex("1"), "unusable public exponent"},
      {"even exponent", n(2048), test::bnHex("10000"), "unusable public exponent"},
      {"exponent of 2^31+1", n(2048), test::bnHex("80000001"), "unusable public exponent"},
  };
  for (auto& c : cases) {
    // Built from n and e alone, so OpenSSL is asked for a public key; its DER then goes through
    // the same fromRaw as a real one.
    auto key = test::keyFromParts("RSA", {{OSSL_PKEY_PARAM_RSA_N, c.n.get()}, {OSSL_PKEY_PARAM_RSA_E, c.e.get()}},
                                  EVP_PKEY_PUBLIC_KEY);
    auto pub = PublicKey::fromRaw(KeyType::RSA, der(key.get(), "SubjectPublicKeyInfo"));
    if (c.error)
      expectError(pub, c.error, c.name);
    else
      EXPECT_TRUE(pub) << c.name << ": " << pub.error().message;
  }
}

TEST_F(RsaFixture, OnlyOneDerStructurePerHalf) {
  const Bytes spki = der(key2048, "SubjectPublicKeyInfo");
  const Bytes pkcs1 = der(key2048, "type-specific");
  auto withTrailingByte = [](Bytes b) { b.push_back(0); return b; };
  // The outer SEQUENCE length (2 bytes after 0x82) re-sent in a longer form.
  auto longLength = [](const Bytes& b) {
    // 0x82 announces a two-byte length, which DER uses for contents of 256 to 65535 bytes. The
    // copy turns 30 82 hi lo into 30 83 00 hi lo: the same length value, but not the shortest form
    // DER demands.
    EXPECT_EQ(b[1], 0x82);
    Bytes out{b[0], 0x83, 0x00};
    out.insert(out.end(), b.begin() + 2, b.end());
    return out;
  };
  auto nBn = test::bnParam(key2048, OSSL_PKEY_PARAM_RSA_N), eBn = test::bnParam(key2048, OSSL_PKEY_PARAM_RSA_E);
  auto publicOnly = test::keyFromParts(
      "RSA", {{OSSL_PKEY_PARAM_RSA_N, nBn.get()}, {OSSL_PKEY_PARAM_RSA_E, eBn.get()}}, EVP_PKEY_PUBLIC_KEY);
  // The selection is passed explicitly because der() would otherwise ask for the whole key pair,
  // and this key has no private part.
  const Bytes pkcs1Public = der(publicOnly.get(), "type-specific", EVP_PKEY_PUBLIC_KEY);
  const struct { const char* name; Bytes data; } badPublic[] = {
      {"PKCS#1 RSAPublicKey", pkcs1Public},
      {"private key", pkcs1},
      {"trailing byte", withTrailingByte(spki)},
      {"non-minimal length", longLength(spki)},
      {"oversized", Bytes(2049, 0x30)},
      {"empty", {}},
  };
  // These cases check refusal alone and not the error text.
  for (const auto& c : badPublic) EXPECT_FALSE(PublicKey::fromRaw(KeyType::RSA, c.data)) << c.name;

  const struct { const char* name; Bytes data; } badPrivate[] = {
      {"PKCS#8", der(key2048, "PrivateKeyInfo")},
      {"non-minimal length", longLength(pkcs1)},
      {"public key", spki},
      {"trailing byte", withTrailingByte(pkcs1)},
      {"oversized", Bytes(5 * 1024 + 1, 0x30)},
  };
  for (const auto& c : badPrivate) EXPECT_FALSE(PrivateKey::fromRaw(KeyType::RSA, c.data)) << c.name;

  // The unaltered encodings are accepted and come back byte for byte from raw(), which shows that
  // the refusals above are due to the alterations and not to the key.
  auto pub = PublicKey::fromRaw(KeyType::RSA, spki);
  ASSERT_TRUE(pub) << pub.error().message;
  EXPECT_EQ(pub->raw(), spki);
  auto priv = PrivateKey::fromRaw(KeyType::RSA, pkcs1);
  ASSERT_TRUE(priv) << priv.error().message;
  EXPECT_EQ(priv->raw(), pkcs1);
  EXPECT_EQ(priv->publicKey(), *pub);
}

TEST_F(RsaFixture, PrivateKeyWhoseHalvesDisagreeIsRefused) {
  // Every component of one key but the modulus of another: signatures made
  // with it would verify under neither.
  const char* names[] = {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, "rsa-factor1", "rsa-factor2",
                         "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
  // Owns the numbers while parts holds plain pointers to them. Growing this vector moves the smart
  // pointers but not the BIGNUMs behind them, so the pointers in parts stay valid.
  std::vector<test::Bn> owned;
  std::vector<std::pair<const char*, const BIGNUM*>> parts;
  owned.push_back(test::bnParam(other2048, OSSL_PKEY_PARAM_RSA_N));
  parts.push_back({OSSL_PKEY_PARAM_RSA_N, owned.back().get()});
  for (const char* name : names) {
    owned.push_back(test::bnParam(key2048, name));
    parts.push_back({name, owned.back().get()});
  }
  // keyFromParts does no consistency check, so the mixed key can be built and encoded; it is
  // fromRaw that has to notice the mismatch.
  auto forged = test::keyFromParts("RSA", parts, EVP_PKEY_KEYPAIR);
  ASSERT_TRUE(forged);
  expectError(PrivateKey::fromRaw(KeyType::RSA, der(forged.get(), "type-specific")),
              "public and private halves do not match", "mixed key");
}

TEST_F(RsaFixture, SignaturesEqualAnIndependentPkcs1Signer) {
  auto priv = PrivateKey::fromRaw(KeyType::RSA, der(key2048, "type-specific"));
  ASSERT_TRUE(priv);
  const BytesView message = asBytes("libp2p-tls-handshake:example");
  auto ours = priv->sign(message);
  ASSERT_TRUE(ours);
  // PKCS#1 v1.5 is deterministic: equal bytes show the same hash and padding.
  EXPECT_EQ(*ours, test::opensslSign(key2048, message));
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
  EXPECT_EQ(ours->size(), 256u);
  EXPECT_TRUE(priv->publicKey().verify(message, *ours));
}

}  // namespace
}  // namespace p2p::crypto
