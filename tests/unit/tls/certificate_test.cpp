#include "p2p/security/tls/certificate.h"

#include <gtest/gtest.h>

#include "p2p/security/tls/tls_errors.h"
#include "tls_test_support.h"

using namespace p2p;
using namespace p2p::tls;
using namespace p2p::tls::fixtures;

namespace {

// Certificates from the published libp2p TLS test vectors, made by another
// stack and valid from 1975 to 4096: every stack must read them alike.
struct KnownCert {
  const char* name;
  const char* der;
  const char* peer;  // empty: must be refused
};
const KnownCert kKnownCerts[] = {
    {"Ed25519 identity",
     "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
     "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
     "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
     "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
     "a37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed36450180992"
     "3d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde"
     "92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d2"
     "8427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77",
     "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
    {"ECDSA identity",
     "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
     "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
     "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
     "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
     "a381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d030107"
     "03420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3d"
     "d72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d7"
     "04a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940"
     "a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5"
     "088a",
     "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
    {"secp256k1 identity",
     "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
     "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
     "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
     "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
     "a38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f050263ececf7f71e4955892776c0970"
     "542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef83"
     "3169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08"
     "b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0",
     "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
    {"identity signature over another key",
     "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
     "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
     "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
     "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
     "a381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d030107"
     "03420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3d"
     "d72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e"
     "2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f43717"
     "358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56ee"
     "f0d0df",
     ""},
};

TEST(TlsCertificate, ReadsCertificatesOfOtherStacks) {
  for (const auto& c : kKnownCerts) {
    auto key = verifyCertificate(hex(c.der), currentUnixTime());
    if (*c.peer == '\0') {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().id, kBadCertificateId) << c.name;
      continue;
    }
    ASSERT_TRUE(key) << c.name << ": " << key.error().message;
    EXPECT_EQ(key->peerId().toString(), c.peer) << c.name;
  }
}

TEST(TlsCertificate, GeneratedCertificatesVerifyForEveryKeyType) {
  struct Case {
    const char* identity;
    CertificateKeyType certKey;
  };
  const Case cases[] = {{"Ed25519", CertificateKeyType::P256},  {"Ed25519", CertificateKeyType::Ed25519},
                        {"secp256k1", CertificateKeyType::P256}, {"ECDSA", CertificateKeyType::P256},
                        {"RSA", CertificateKeyType::P256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    crypto::PrivateKey identity = vectorKey(c.identity);
    CertificateOptions opts;
    opts.keyType = c.certKey;
    auto cert = TlsCertificate::generate(identity, opts);
    ASSERT_TRUE(cert) << cert.error().message;
    auto key = verifyCertificate((*cert)->der(), currentUnixTime());
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(*key, identity.publicKey());
    EXPECT_EQ(key->peerId(), identity.peerId());
  }
}

TEST(TlsCertificate, TwoCertificatesForOneIdentityUseDifferentKeys) {
  crypto::PrivateKey identity = freshEd25519();
  auto a = TlsCertificate::generate(identity);
  auto b = TlsCertificate::generate(identity);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->der(), (*b)->der());
}

TEST(TlsCertificate, ValidityWindowIsEnforcedAtItsEdges) {
  crypto::PrivateKey identity = freshEd25519();
  const int64_t start = 1'700'000'000, end = start + 1000;
  CertificateOptions opts;
  opts.notBefore = start;
  opts.notAfter = end;
  auto cert = TlsCertificate::generate(identity, opts, start);
  ASSERT_TRUE(cert);
  struct Case {
    int64_t now;
    const char* why;  // nullptr: accepted
  };
  const Case cases[] = {{start - 1, "not valid yet"}, {start, nullptr},       {end - 1, nullptr},
                        {end, nullptr},               {end + 1, "expired"}, {start + 50LL * 365 * 86400, "expired"}};
  for (const auto& c : cases) {
    auto key = verifyCertificate((*cert)->der(), c.now);
    if (c.why == nullptr) {
      EXPECT_TRUE(key) << c.now << ": " << key.error().message;
    } else {
      ASSERT_FALSE(key) << c.now;
      EXPECT_NE(key.error().message.find(c.why), std::string::npos) << key.error().message;
    }
  }
}

TEST(TlsCertificate, DefaultWindowIsBackdatedAndLastsAboutAYear) {
  crypto::PrivateKey identity = freshEd25519();
  const int64_t now = 1'800'000'000;
  auto cert = TlsCertificate::generate(identity, {}, now);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(verifyCertificate((*cert)->der(), now - 3000));  // a peer whose clock is behind
  EXPECT_FALSE(verifyCertificate((*cert)->der(), now - 4000));
  EXPECT_TRUE(verifyCertificate((*cert)->der(), now + 360LL * 86400));
  EXPECT_FALSE(verifyCertificate((*cert)->der(), now + 370LL * 86400));
  EXPECT_EQ((*cert)->notAfter(), now + 365LL * 86400);
}

TEST(TlsCertificate, RefusesForgedAndMalformedCertificates) {
  crypto::PrivateKey identity = freshEd25519();
  const int64_t now = currentUnixTime();
  struct Case {
    const char* name;
    CertRecipe recipe;
    const char* why;  // nullptr: accepted
  };
  auto recipe = [](auto edit) {
    CertRecipe r;
    edit(r);
    return r;
  };
  const Case cases[] = {
      {"well-formed, extension not critical", {}, nullptr},
      {"well-formed, extension critical", recipe([](CertRecipe& r) { r.criticalExtension = true; }), nullptr},
      {"unknown extension, not critical",
       recipe([](CertRecipe& r) { r.extraExtensions = {{"1.2.3.4.5", false}}; }), nullptr},
      {"no libp2p extension", recipe([](CertRecipe& r) { r.withExtension = false; }), "no libp2p public key extension"},
      {"libp2p extension twice", recipe([](CertRecipe& r) { r.extensionTwice = true; }), "more than one"},
      {"tampered identity signature", recipe([](CertRecipe& r) { r.tamperIdentitySignature = true; }),
       "identity signature does not verify"},
      {"identity signed another certificate key", recipe([](CertRecipe& r) { r.signOtherKey = true; }),
       "identity signature does not verify"},
      {"tampered self-signature", recipe([](CertRecipe& r) { r.tamperSelfSignature = true; }), "self-signature"},
      {"unknown critical extension", recipe([](CertRecipe& r) { r.extraExtensions = {{"1.2.3.4.5", true}}; }),
       "unknown critical extension 1.2.3.4.5"},
      {"expired", recipe([now](CertRecipe& r) { r.notBefore = now - 7200, r.notAfter = now - 3600; }), "expired"},
      {"not valid yet", recipe([now](CertRecipe& r) { r.notBefore = now + 3600, r.notAfter = now + 7200; }),
       "not valid yet"},
      {"extension is not a SignedKey", recipe([](CertRecipe& r) { r.extensionValue = hex("0403010203"); }),
       "signed key"},
      {"identity key is not a key protobuf",
       recipe([](CertRecipe& r) { r.extensionValue = encodeSignedKey({hex("0801"), hex("00")}).value(); }),
       "identity key"},
  };
  for (const auto& c : cases) {
    auto key = verifyCertificate(buildCert(identity, c.recipe).der, now);
    if (c.why == nullptr) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().message;
      EXPECT_EQ(key->peerId(), identity.peerId()) << c.name;
      continue;
    }
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().id, kBadCertificateId) << c.name;
    EXPECT_NE(key.error().message.find(c.why), std::string::npos) << c.name << ": " << key.error().message;
  }
}

TEST(TlsCertificate, RefusesInputThatIsNotOneCertificate) {
  auto good = TlsCertificate::generate(freshEd25519());
  ASSERT_TRUE(good);
  Bytes trailing = (*good)->der();
  trailing.push_back(0);
  Bytes truncated((*good)->der().begin(), (*good)->der().end() - 1);
  Bytes huge(kMaxCertificateSize + 1, 0x30);
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}}, {"garbage", hex("deadbeef")}, {"trailing byte", trailing},
      {"truncated", truncated}, {"oversized", huge}};
  for (const auto& [name, der] : cases) {
    auto key = verifyCertificate(der, currentUnixTime());
    ASSERT_FALSE(key) << name;
    EXPECT_EQ(key.error().id, kBadCertificateId) << name;
  }
}

TEST(TlsCertificate, FromDerNeedsTheMatchingKey) {
  crypto::PrivateKey identity = freshEd25519();
  BuiltCert a = buildCert(identity, {});
  BuiltCert b = buildCert(identity, {});
  EXPECT_TRUE(TlsCertificate::fromDer(a.der, a.keyDer));
  EXPECT_FALSE(TlsCertificate::fromDer(a.der, b.keyDer));
  EXPECT_FALSE(TlsCertificate::fromDer(hex("3000"), a.keyDer));
  EXPECT_FALSE(TlsCertificate::fromDer(a.der, hex("3000")));
}

}  // namespace
