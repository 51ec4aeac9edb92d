/*
 * Tests both sides of the libp2p TLS certificate: TlsCertificate makes or loads one, and
 * verifyCertificate() takes DER bytes and a time and gives back the identity key the certificate
 * proves. The input comes from three sources: fixed certificates of other stacks, ones from
 * generate(), and ones that buildCert() assembles from a recipe with a chosen defect. The time is
 * an argument, so validity windows can be tested without waiting. Refusals are matched by error id
 * and often by a piece of the message, so rewording an error in the verifier can fail these tests.
 */
#include "p2p/security/tls/certificate.h"

#include <gtest/gtest.h>

#include "p2p/security/tls/tls_errors.h"
#include "tls_test_support.h"

using namespace p2p;
using namespace p2p::tls;
using namespace p2p::tls::fixtures;

namespace {

// Certificates other stacks made: the published libp2p TLS test vectors
// (valid from 1975 to 4096) and ones from @libp2p/tls 3.1.10, js-libp2p's
// TLS (valid for a century from 2026; their extension is critical).
struct KnownCert {
  // Printed when a check fails, to tell which entry of the table it was.
  const char* name;
  const char* der;
  // Text form of the peer id, compared as a string with what peerId().toString() gives.
  const char* peer;  // empty: must be refused
};
// The peer ids come in two shapes because libp2p puts a short public key into the id itself and
// hashes a long one: the Ed25519 and secp256k1 entries start with 12D3 or 16Ui, the ECDSA and RSA
// ones with Qm. The last entry reuses the ECDSA case's names and dates but carries an identity
// signature made over a different key, so it has no peer to expect.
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
    {"js-libp2p, Ed25519 identity",
     "308201783082011da00302010202083172903695770675300a06082a8648ce3d04030230003020170d3236313233303034303832355a180f"
     "32313236313230363035303832355a30003059301306072a8648ce3d020106082a8648ce3d03010703420004107a7e3f9054d4096ddee86a"
     "3f667d6668fd27eda2546dc35abd0bb33a8efb75dfdece3c7a476581f2aedb3e3bc063bd13b3336f2535d8a23f9ef63d34bc860ca37f307d"
     "307b060a2b0601040183a25a01010101ff046a3068042408011220800934ceb08d0b11a6cdb7f935f50be566196e65b3720835f6fc5e5e59"
     "ef507904405a02b84e1c02273d920b926dcd28be7056ef78b5c11b457c0e48cd331d8d2bed4616a93250d074390b2ee656aec5f709d65380"
     "82f70f3d0deead7ece0d4a6901300a06082a8648ce3d0403020349003046022100b13818848372b46e9125edae8233812b7e35825de3b354"
     "970f3eefd038d8de6e022100d3ff393ad210a50fc2dfbd0435bd702e37ff9aee517ba6aa7dffc1add37c86bd",
     "12D3KooWJSAVjUuY56g5zPKYWExtWna7bg4bmeT52cyNMpoHYg3r"},
    {"js-libp2p, secp256k1 identity",
     "3082018230820128a00302010202082919707565862458300a06082a8648ce3d04030230003020170d3236313233303034303832355a180f"
     "32313236313230363035303832355a30003059301306072a8648ce3d020106082a8648ce3d030107034200040ad4c0da3c372e4b8a75cfc6"
     "2a15910ed4aad83bd282051774fe2ac1bc681a18cc33f2c9ce7903bb40ab821babcecd449779dc5d88fe30bb5aa3611d822e4558a3818930"
     "8186308183060a2b0601040183a25a01010101ff0472307004250802122102fe8320d83bdb909ec8bd476fc43a4092b6f501e059eef5e8e1"
     "177d3078dc1e7e04473045022100ea528a6020fc2ba301a93155b3c769f8d40674c3081ef17e105f92a39187651302200a88acb1df32440f"
     "feb7bb80cda8a45dd15511fc382b00df6cf73c8340fcacb4300a06082a8648ce3d04030203480030450220530eb8177fe548b2612ceb61d7"
     "c5d1596a8c9d94d16eb592022ec70fe8992dd10221009398cf3b29a3dce0fbf73a1ad4a5caafa6005f459ac414d7983ff9427dbac473",
     "16Uiu2HAmCZBWHeYEsHsUdPD7ZPq1wRK1NMaDGqpACZxDtYi4Nzr9"},
    {"js-libp2p, RSA identity",
     "3082034d308202f2a00302010202083245882697164886300a06082a8648ce3d04030230003020170d3236313233303034303832365a180f"
     "32313236313230363035303832365a30003059301306072a8648ce3d020106082a8648ce3d030107034200046e0372ed80cc772c33d9b3cd"
     "9d35ec49f3c4db0e8794dc89503a6a4b3fa96251c0428044fbd61f6bf90ed57e11d1b60dab58ce341ff52d6d4578f5fab10a4867a3820252"
     "3082024e3082024a060a2b0601040183a25a01010101ff04820237308202330482012b080012a60230820122300d06092a864886f70d0101"
     "0105000382010f003082010a0282010100b3dee6959ea99d23cf181b644b77371821d77f29ffa7d0fa28961ece54807697db617528493194"
     "a5353949f51bbed6f78c825718fc1229304af6386d901be27c8c86c7e119ed3637341a5ff71c43fb757c37c34d06109034f8b0cdfd86ee79"
     "4abded11301db67b636489764029695344b36fb7fa595a6b5a7970fbdbd341ebb843441417dcd53cc22c9768833c782fda036c32785dcc14"
     "adfda749f9e529bf98928a0cc273a6efa57a4bba31e770e65bd51f8478af7d31a0e337280fb8cd077e491b77ffda32cd5da29e7d637aa993"
     "7b9c4b1023e8fc49d1a645946a6ca2da622fb48c3d58a9860292703a84e844191055c0e1349b19d7754da81f72d5fbfc1902030100010482"
     "01001657a04a682980661dd42110c033402d6a3d93920f543b90eee0e27f0b95924117ec40a3b2209f8c1e2e581ad24ba22b491d92a4ff19"
     "d515a8fd262a8c35e296bc1883cc029eca8f46f0d14e93ae3741afaabefccd37620e1a26b694e24f30639a13bef34bb5c48cef8ed297d536"
     "8a321b4a4f20c51476d019dae4cea09c50681f30b8f3b2c2442bac008209219601f5d990ece1a4efc737c46f66ac9ab2a5720e8555235a35"
     "0c9ad245fa724efbb93df89b29ea7f0138a95eb735c58adf6d63ebff0895a68aaa19be5d6c5e0a56cbd340708352e1964312cf630da15fda"
     "439aeb6ff0b967f42602cc5de957cb52d26b408581c9805c63d814e7734da45ce675300a06082a8648ce3d0403020349003046022100adc1"
     "efe3ce10283726d331d280ca979e551f7c748dce8b82ee2617637a05b18302210084569cd8c0669b48641f2c6b3cea66e63ed3569d222283"
     "ff70264f052b5a7aad",
     "QmXVD7gLfc4UiiQDuh4tYNwj3Z9tnYbVLdBJBa7tLwdbLw"},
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
    // Uses the machine's clock, so the test needs a date that lies inside the validity window of
    // the certificates expected to pass.
    auto key = verifyCertificate(hex(c.der), currentUnixTime());
    if (*c.peer == '\0') {
      // ASSERT leaves the whole test at the first failure, so later entries are not tried. It
      // guards the next line, which reads the error and needs the result to hold one.
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().id, kBadCertificateId) << c.name;
      continue;
    }
    // The streamed part is evaluated only when the assertion fails, which is why it may call
    // error() on a result that normally holds a key.
    ASSERT_TRUE(key) << c.name << ": " << key.error().message;
    EXPECT_EQ(key->peerId().toString(), c.peer) << c.name;
  }
}

// Two separate keys are in play: the identity key, which names the peer, and the certificate key,
// which TLS uses. The table runs four identity types over a P-256 certificate key, and Ed25519
// also over an Ed25519 one.
TEST(TlsCertificate, GeneratedCertificatesVerifyForEveryKeyType) {
  struct Case {
    const char* identity;
    CertificateKeyType certKey;
  };
  const Case cases[] = {{"Ed25519", CertificateKeyType::P256},  {"Ed25519", CertificateKeyType::Ed25519},
                        {"secp256k1", CertificateKeyType::P256}, {"ECDSA", CertificateKeyType::P256},
                        {"RSA", CertificateKeyType::P256}};
  for (const auto& c : cases) {
    // Adds the identity type to any failure below, as most of the assertions do not name the case.
    // The two Ed25519 rows show the same label.
    SCOPED_TRACE(c.identity);
    crypto::PrivateKey identity = vectorKey(c.identity);
    CertificateOptions opts;
    opts.keyType = c.certKey;
    auto cert = TlsCertificate::generate(identity, opts);
    ASSERT_TRUE(cert) << cert.error().message;
    auto key = verifyCertificate((*cert)->der(), currentUnixTime());
    ASSERT_TRUE(key) << key.error().message;
    // The key that comes back must be the identity key, not the certificate's own. Comparing with
    // the key given to generate() shows that the extension carried it through the encoding
    // unchanged.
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

// Both ends of the window belong to it. With start 1700000000 and end 1700001000, those two
// seconds are accepted, while 1699999999 is too early and 1700001001 is too late.
TEST(TlsCertificate, ValidityWindowIsEnforcedAtItsEdges) {
  crypto::PrivateKey identity = freshEd25519();
  const int64_t start = 1'700'000'000, end = start + 1000;
  CertificateOptions opts;
  opts.notBefore = start;
  opts.notAfter = end;
  // Passing `start` as the current time, together with both ends in the options, keeps the
  // machine's clock out of the test.
  auto cert = TlsCertificate::generate(identity, opts, start);
  ASSERT_TRUE(cert);
  struct Case {
    int64_t now;
    const char* why;  // nullptr: accepted
  };
  // The last case adds 50 years, 1576800000 seconds, and lands at 3276800000. That is beyond what
  // a signed 32-bit time can hold, so a verifier that cut the time short would not report
  // "expired" here.
  const Case cases[] = {{start - 1, "not valid yet"}, {start, nullptr},       {end - 1, nullptr},
                        {end, nullptr},               {end + 1, "expired"}, {start + 50LL * 365 * 86400, "expired"}};
  for (const auto& c : cases) {
    auto key = verifyCertificate((*cert)->der(), c.now);
    if (c.why == nullptr) {
      EXPECT_TRUE(key) << c.now << ": " << key.error().message;
    } else {
      ASSERT_FALSE(key) << c.now;
      // Looks for a fragment of the message, so that a certificate refused as expired does not
      // pass for one that is not valid yet.
      EXPECT_NE(key.error().message.find(c.why), std::string::npos) << key.error().message;
    }
  }
}

// Fixes the default window by probing around it. Accepting now - 3000 and refusing now - 4000 puts
// the start between those two, without fixing the exact second. At the other end 360 days pass and
// 370 fail, and notAfter() must be exactly 365 days, 31536000 seconds, after `now`.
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

// Each row changes the recipe for one purpose and states which message the refusal must contain.
// Without the message a certificate could be refused for some other reason and the row would still
// pass.
TEST(TlsCertificate, RefusesForgedAndMalformedCertificates) {
  crypto::PrivateKey identity = freshEd25519();
  // Read once, so that the windows in the recipes and the time given to the verifier rest on the
  // same instant. Reading the clock again per case would let them drift apart.
  const int64_t now = currentUnixTime();
  struct Case {
    const char* name;
    CertRecipe recipe;
    const char* why;  // nullptr: accepted
  };
  // Starts from a default recipe and applies the edit. The first row verifies that default
  // unedited, so when another row is refused, the edit is the cause.
  auto recipe = [](auto edit) {
    CertRecipe r;
    edit(r);
    return r;
  };
  // Some rows work in pairs. The extension 1.2.3.4.5 is accepted when not critical and refused
  // when critical, the X.509 rule for extensions a reader does not know. The two identity
  // signature rows expect the same message, since a damaged signature and one made for another
  // certificate key both fail the same check. The expired window ended an hour before `now`, and
  // the future one starts an hour after it. In the last row encodeSignedKey() builds the outer
  // structure, so the refusal has to come from the key inside.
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
      // The accepted rows also compare the peer id, so an extra or critical extension must not
      // change which identity is read.
      ASSERT_TRUE(key) << c.name << ": " << key.error().message;
      EXPECT_EQ(key->peerId(), identity.peerId()) << c.name;
      continue;
    }
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().id, kBadCertificateId) << c.name;
    EXPECT_NE(key.error().message.find(c.why), std::string::npos) << c.name << ": " << key.error().message;
  }
}

// The input must be exactly one certificate from first byte to last. One byte too many and one too
// few are both tried on a certificate that is otherwise good, so the length alone makes the
// difference.
TEST(TlsCertificate, RefusesInputThatIsNotOneCertificate) {
  auto good = TlsCertificate::generate(freshEd25519());
  ASSERT_TRUE(good);
  Bytes trailing = (*good)->der();
  trailing.push_back(0);
  // The two iterators come from separate calls to der(), so der() has to return a reference to one
  // stored buffer. Returning by value would make this a range across two different objects.
  Bytes truncated((*good)->der().begin(), (*good)->der().end() - 1);
  // One byte over the size limit. 0x30 is the DER tag that a certificate starts with, so the first
  // byte by itself looks plausible.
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

// Both certificates are built for the same identity from the same default recipe, so sharing an
// identity must not be enough: fromDer() has to match the private key against the certificate's
// own public key.
TEST(TlsCertificate, FromDerNeedsTheMatchingKey) {
  crypto::PrivateKey identity = freshEd25519();
  BuiltCert a = buildCert(identity, {});
  BuiltCert b = buildCert(identity, {});
  EXPECT_TRUE(TlsCertificate::fromDer(a.der, a.keyDer));
  EXPECT_FALSE(TlsCertificate::fromDer(a.der, b.keyDer));
  // "3000" is an empty DER sequence: well-formed encoding, but neither a certificate nor a private
  // key. It is tried in each position with a good partner in the other, so both arguments are
  // shown to be checked.
  EXPECT_FALSE(TlsCertificate::fromDer(hex("3000"), a.keyDer));
  EXPECT_FALSE(TlsCertificate::fromDer(a.der, hex("3000")));
}

}  // namespace
