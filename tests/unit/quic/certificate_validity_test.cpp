// The validity window the QUIC transport reads off a peer's certificate
// before remembering it as verified.
#include "p2p/transport/quic/certificate_validity.h"

#include <gtest/gtest.h>

#include "p2p/security/tls/certificate.h"

namespace p2p::quic {
namespace {

TEST(CertificateValidity, IsReadFromTheCertificate) {
  auto identity = *crypto::PrivateKey::generateEd25519();
  tls::CertificateOptions o;
  o.notBefore = 1'700'000'000;
  o.notAfter = 1'800'000'000;
  auto cert = tls::TlsCertificate::generate(identity, o, 1'750'000'000);
  ASSERT_TRUE(cert) << cert.error().message;
  auto window = validityOf((*cert)->der());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->first, o.notBefore);
  EXPECT_EQ(window->second, o.notAfter);
  EXPECT_FALSE(validityOf(toBytes("not a certificate")));
  EXPECT_FALSE(validityOf({}));
}

}  // namespace
}  // namespace p2p::quic
