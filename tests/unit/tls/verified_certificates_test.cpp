// The memory of verified peer certificates: a remembered certificate is
// accepted only inside its validity window and for a bounded time after
// its check, and the memory stays bounded.
#include "p2p/security/tls/verified_certificates.h"

#include <gtest/gtest.h>

namespace p2p::tls {
namespace {

crypto::PublicKey someKey() { return crypto::PrivateKey::generateEd25519()->publicKey(); }

TEST(VerifiedCertificates, ARememberedCertificateCountsOnlyInsideItsWindow) {
  VerifiedCertificates v;
  const Bytes der = toBytes("certificate bytes");
  auto key = someKey();
  const int64_t checked = 1000, end = checked + VerifiedCertificates::kMaxTrust;
  // Valid for far longer than the memory trusts a check.
  v.remember(der, key, checked, 900, end + 1'000'000);
  struct Case {
    int64_t now;
    bool found;
  };
  for (const Case c : {Case{899, false}, Case{900, true}, Case{1500, true}, Case{end, true}, Case{end + 1, false}}) {
    auto got = v.find(der, c.now);
    EXPECT_EQ(got.has_value(), c.found) << "at " << c.now;
    if (got) {
      EXPECT_EQ(got->key, key);
      EXPECT_EQ(got->peer, key.peerId());
    }
  }
  // The certificate's own end, when nearer, is the limit.
  const Bytes shortLived = toBytes("short-lived certificate");
  v.remember(shortLived, key, checked, 900, 1100);
  EXPECT_TRUE(v.find(shortLived, 1100));
  EXPECT_FALSE(v.find(shortLived, 1101));
  // Other bytes, even a prefix, are not the remembered certificate.
  EXPECT_FALSE(v.find(toBytes("certificate byte"), 1500));
}

TEST(VerifiedCertificates, TheOldestGoesWhenFull) {
  VerifiedCertificates v;
  auto key = someKey();
  for (size_t i = 0; i <= VerifiedCertificates::kCapacity; ++i)
    v.remember(toBytes("cert " + std::to_string(i)), key, 0, 0, 10);
  EXPECT_EQ(v.size(), VerifiedCertificates::kCapacity);
  EXPECT_FALSE(v.find(toBytes("cert 0"), 5));
  EXPECT_TRUE(v.find(toBytes("cert 1"), 5));
  EXPECT_TRUE(v.find(toBytes("cert " + std::to_string(VerifiedCertificates::kCapacity)), 5));
}

}  // namespace
}  // namespace p2p::tls
