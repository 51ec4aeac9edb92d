// The memory of verified peer certificates: a remembered certificate is
// accepted only inside its validity window, and the memory stays bounded.
#include "p2p/transport/quic/verified_certificates.h"

#include <gtest/gtest.h>

#include "p2p/security/tls/certificate.h"

namespace p2p::quic {
namespace {

// Makes a fresh key pair on each call and keeps just the public half, so a test that compares keys
// must hold on to the one it got.
crypto::PublicKey someKey() { return crypto::PrivateKey::generateEd25519()->publicKey(); }

TEST(VerifiedCertificates, ARememberedCertificateCountsOnlyInsideItsWindow) {
  VerifiedCertificates v;
  const Bytes der = toBytes("certificate bytes");
  auto key = someKey();
  // Both ends of the window count as inside: 1000 and 2000 are found, while 999 and 2001, one step
  // beyond, are not.
  v.remember(der, key, 1000, 2000);
  struct Case {
    int64_t now;
    bool found;
  };
  for (const Case c : {Case{999, false}, Case{1000, true}, Case{1500, true}, Case{2000, true}, Case{2001, false}}) {
    auto got = v.find(der, c.now);
    EXPECT_EQ(got.has_value(), c.found) << "at " << c.now;
    if (got) EXPECT_EQ(got->marshal(), key.marshal());
  }
  // Other bytes, even a prefix, are not the remembered certificate.
  EXPECT_FALSE(v.find(toBytes("certificate byte"), 1500));
}

TEST(VerifiedCertificates, TheOldestGoesWhenFull) {
  VerifiedCertificates v;
  auto key = someKey();
  // The <= stores kCapacity + 1 different entries, one more than fits, so one has to go. "cert 0"
  // went in first and is the one missing below. All share one key, as entries are told apart by
  // their certificate bytes.
  for (size_t i = 0; i <= VerifiedCertificates::kCapacity; ++i) v.remember(toBytes("cert " + std::to_string(i)), key, 0, 10);
  EXPECT_FALSE(v.find(toBytes("cert 0"), 5));
  EXPECT_TRUE(v.find(toBytes("cert 1"), 5));
  EXPECT_TRUE(v.find(toBytes("cert " + std::to_string(VerifiedCertificates::kCapacity)), 5));
}

TEST(VerifiedCertificates, ValidityIsReadFromTheCertificate) {
  auto identity = *crypto::PrivateKey::generateEd25519();
  tls::CertificateOptions o;
  o.notBefore = 1'700'000'000;
  o.notAfter = 1'800'000'000;
  auto cert = tls::TlsCertificate::generate(identity, o, 1'750'000'000);
  ASSERT_TRUE(cert) << cert.error().message;
  auto window = validityOf((*cert)->der());
  // The window is dereferenced below, so a failed parse has to stop the test here.
  ASSERT_TRUE(window);
  EXPECT_EQ(window->first, o.notBefore);
  EXPECT_EQ(window->second, o.notAfter);
  // Bytes that do not parse, and no bytes at all, give an empty result.
  EXPECT_FALSE(validityOf(toBytes("not a certificate")));
  EXPECT_FALSE(validityOf({}));
}

}  // namespace
}  // namespace p2p::quic
