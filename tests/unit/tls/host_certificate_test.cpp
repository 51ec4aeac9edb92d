#include "p2p/security/tls/host_certificate.h"

#include <gtest/gtest.h>

#include "tls_test_support.h"

using namespace p2p;
using namespace p2p::tls;

namespace {

TEST(HostCertificate, ReusesItsCertificateUntilRenewalIsDue) {
  const int64_t day = 86400, start = 1'800'000'000;
  HostCertificate host(fixtures::freshEd25519(), 30 * day);
  auto first = host.current(start);
  ASSERT_TRUE(first);
  EXPECT_EQ(host.current(start + 300 * day).value(), *first);
  // Inside the last 30 days of the year it is valid for: a new one.
  auto renewed = host.current(start + 340 * day);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_TRUE(verifyCertificate((*renewed)->der(), start + 340 * day));
  // A clock set back before the current one was made.
  auto back = host.current(start + 100 * day);
  ASSERT_TRUE(back);
  EXPECT_NE(*back, *renewed);
  EXPECT_TRUE(verifyCertificate((*back)->der(), start + 100 * day));
}

}  // namespace
