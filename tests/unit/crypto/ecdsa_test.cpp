// ECDSA keys: which curves and point forms each half takes, the private
// key structure, and signatures checked against OpenSSL as the other party.
#include <gtest/gtest.h>

#include <openssl/ecdsa.h>

#include "js_vectors.h"
#include "openssl_fixtures.h"
#include "p2p/crypto/keys.h"
#include "test_util.h"

namespace p2p::crypto {
namespace {

using test::der;

// Checks a signature through OpenSSL directly, independently of PublicKey::verify. Anything but 1
// counts as false, since OpenSSL reports a mismatch as 0 and other errors as 0 or a negative
// number. The context is freed on either outcome.
bool opensslVerifies(EVP_PKEY* key, BytesView message, BytesView sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

TEST(Ecdsa, PublicKeyCurvesAndForms) {
  auto p256 = test::ecKey("P-256");
  auto compressed = test::ecKey("P-256");
  // The point form is a setting on the key that takes effect when it is encoded: the point then
  // takes 33 bytes instead of 65.
  test::setString(compressed.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
  auto explicitParams = test::ecKey("P-256");
  // Explicit encoding writes out the curve's parameters instead of its object identifier, which
  // makes the structure much longer.
  test::setString(explicitParams.get(), OSSL_PKEY_PARAM_EC_ENCODING, "explicit");
  // A null error marks a key that must be accepted. The cases own their keys, so those moved into
  // the table must not be used after it.
  struct Case { const char* name; test::Pkey key; const char* error; };
  Case cases[] = {
      {"P-256", test::ecKey("P-256"), nullptr},
      {"P-384", test::ecKey("P-384"), nullptr},
      {"P-521", test::ecKey("P-521"), nullptr},
      {"P-224", test::ecKey("P-224"), "unsupported curve"},
      {"secp256k1", test::ecKey("secp256k1"), "unsupported curve"},
      {"compressed point", std::move(compressed), "point must be uncompressed"},
      // Too long to pass the size bound already; refused either way.
      {"explicit curve parameters", std::move(explicitParams), ""},
  };
  const BytesView message = asBytes("ecdsa message");
  for (auto& c : cases) {
    ASSERT_TRUE(c.key) << c.name;
    const Bytes spki = der(c.key.get(), "SubjectPublicKeyInfo");
    auto pub = PublicKey::fromRaw(KeyType::ECDSA, spki);
    if (c.error) {
      ASSERT_FALSE(pub) << c.name;
      EXPECT_NE(pub.error().message.find(c.error), std::string::npos) << c.name << ": " << pub.error().message;
      continue;
    }
    ASSERT_TRUE(pub) << c.name << ": " << pub.error().message;
    // The bytes must survive unchanged because a peer ID is derived from the encoded key.
    EXPECT_EQ(pub->raw(), spki) << c.name;
    // SHA-256 whatever the curve, as the other libp2p implementations do.
    EXPECT_TRUE(pub->verify(message, test::opensslSign(c.key.get(), message))) << c.name;
  }
  // A DER parser may stop after the first value, so leftover bytes need a check of their own.
  Bytes trailing = der(p256.get(), "SubjectPublicKeyInfo");
  trailing.push_back(0);
  EXPECT_FALSE(PublicKey::fromRaw(KeyType::ECDSA, trailing));
  EXPECT_FALSE(PublicKey::fromRaw(KeyType::ECDSA, Bytes(257, 0x30)));
}

TEST(Ecdsa, PrivateKeyStructureAndCurve) {
  auto p256 = test::ecKey("P-256");
  auto other = test::ecKey("P-256");
  // "type-specific" gives the ECPrivateKey structure. The cases below encode the same key as
  // PKCS#8 and as a public key too, to show that only this structure is taken.
  const Bytes sec1 = der(p256.get(), "type-specific");
  // The same scalar with another key's public point (the ECPrivateKey for
  // P-256 ends with the 65-byte point).
  Bytes mismatched = sec1;
  const Bytes otherSec1 = der(other.get(), "type-specific");
  // Equal sizes make the last 65 bytes line up, so the copy replaces just the point (a form byte,
  // then X and Y of 32 bytes each) and the DER around it stays well formed.
  ASSERT_EQ(mismatched.size(), otherSec1.size());
  std::copy(otherSec1.end() - 65, otherSec1.end(), mismatched.end() - 65);
  auto explicitParams = test::ecKey("P-256");
  test::setString(explicitParams.get(), OSSL_PKEY_PARAM_EC_ENCODING, "explicit");
  struct Case { const char* name; Bytes data; const char* error; };
  // Private keys are held to a narrower rule than public ones: P-384 is accepted as a public key
  // in the test above but refused here.
  const Case cases[] = {
      {"explicit curve parameters", der(explicitParams.get(), "type-specific"), "curve must be given by name"},
      {"P-384", der(test::ecKey("P-384").get(), "type-specific"), "unsupported curve"},
      {"PKCS#8", der(p256.get(), "PrivateKeyInfo"), "not in canonical DER ECPrivateKey form"},
      {"public key of another scalar", mismatched, "public and private halves do not match"},
      {"public key only", der(p256.get(), "SubjectPublicKeyInfo"), "malformed DER"},
      {"trailing byte", [&] { Bytes b = sec1; b.push_back(0); return b; }(), "after the DER value"},
      {"oversized", Bytes(513, 0x30), "exceeds"},
  };
  for (const auto& c : cases) {
    auto key = PrivateKey::fromRaw(KeyType::ECDSA, c.data);
    ASSERT_FALSE(key) << c.name;
    EXPECT_NE(key.error().message.find(c.error), std::string::npos) << c.name << ": " << key.error().message;
  }

  auto key = PrivateKey::fromRaw(KeyType::ECDSA, sec1);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->raw(), sec1);
  EXPECT_EQ(key->publicKey().raw(), der(p256.get(), "SubjectPublicKeyInfo"));
  const BytesView message = asBytes("signed by us");
  auto sig = key->sign(message);
  ASSERT_TRUE(sig);
  // ECDSA signatures normally differ from call to call, so the result is verified, by OpenSSL and
  // by our own public half, rather than compared with fixed bytes.
  EXPECT_TRUE(opensslVerifies(p256.get(), message, *sig));
  EXPECT_TRUE(key->publicKey().verify(message, *sig));
}

// r||s of a DER signature, each half padded to `n` bytes.
Bytes rawSignature(const Bytes& der, int n) {
  // d2i_ECDSA_SIG moves the pointer it is given past the value, so it gets a copy.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  EXPECT_NE(sig, nullptr);
  Bytes rs(2 * size_t(n));
  // DER drops leading zero bytes, so r or s can be shorter than n. Padding restores the fixed
  // width that lets a reader split the result in the middle.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), n);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + n, n);
  // The get0 calls lend pointers owned by sig, so it is freed only after both halves are copied.
  ECDSA_SIG_free(sig);
  return rs;
}

TEST(Ecdsa, JsPublicKeyFormAndRawSignaturesAreRead) {
  const test::JsKey* js = nullptr;
  for (const auto& k : test::jsKeys())
    if (k.type == "ECDSA") js = &k;
  ASSERT_NE(js, nullptr);
  auto pub = PublicKey::fromRaw(KeyType::ECDSA, js->publicKeyData);
  ASSERT_TRUE(pub) << pub.error().message;
  EXPECT_EQ(pub->raw(), js->publicKeyData);  // kept as sent: its peer ID is js's

  Bytes offCurve = js->publicKeyData;
  // The last byte belongs to Y. For a given X only Y and p - Y are on the curve, so a changed Y
  // misses it.
  offCurve.back() ^= 1;
  EXPECT_FALSE(PublicKey::fromRaw(KeyType::ECDSA, offCurve));
  EXPECT_FALSE(PublicKey::fromRaw(KeyType::ECDSA, BytesView(js->publicKeyData).first(js->publicKeyData.size() - 1)));
  Bytes version2 = js->publicKeyData;
  // Bytes 0 to 3 are the tag and length of the SEQUENCE and then of the INTEGER, so index 4 is the
  // version's value.
  version2[4] = 2;  // INTEGER 1 -> 2
  EXPECT_FALSE(PublicKey::fromRaw(KeyType::ECDSA, version2));

  for (const char* curve : {"P-256", "P-384", "P-521"}) {
    auto ossl = test::ecKey(curve);
    // Rounds up to whole bytes, which matters for P-521: (521 + 7) / 8 = 66, while P-256 gives 32.
    const int n = (EVP_PKEY_get_bits(ossl.get()) + 7) / 8;
    auto key = PublicKey::fromRaw(KeyType::ECDSA, der(ossl.get(), "SubjectPublicKeyInfo"));
    ASSERT_TRUE(key) << curve;
    const BytesView message = asBytes("raw signature");
    const Bytes rs = rawSignature(test::opensslSign(ossl.get(), message), n);
    EXPECT_TRUE(key->verify(message, rs)) << curve;
    EXPECT_FALSE(key->verify(asBytes("raw signaturE"), rs)) << curve;
    // One byte short leaves an odd length, which cannot be split into two equal halves.
    EXPECT_FALSE(key->verify(message, BytesView(rs).first(rs.size() - 1))) << curve;
    Bytes zeroR = rs;
    // A valid r lies between 1 and the group order minus 1, so zero must be refused whatever s is.
    std::fill(zeroR.begin(), zeroR.begin() + n, 0);
    EXPECT_FALSE(key->verify(message, zeroR)) << curve;
  }
}

}  // namespace
}  // namespace p2p::crypto
