/*
 * Checks the byte form of a signed key: a DER SEQUENCE of two OCTET STRINGs holding a public key
 * and a signature. One test encodes keys, compares the bytes and decodes them again; the other
 * feeds the decoder input that departs from the one accepted form and expects each to be refused.
 */
#include "p2p/security/tls/signed_key.h"

#include <gtest/gtest.h>

#include "tls_test_support.h"

using namespace p2p;
using namespace p2p::tls;
using p2p::tls::fixtures::hex;

namespace {

TEST(SignedKey, EncodesAsDerAndDecodesBack) {
  SignedKey key{hex("aa"), hex("bbcc")};
  auto der = encodeSignedKey(key);
  ASSERT_TRUE(der);
  // 0x30 opens the SEQUENCE and 07 counts its content: 3 bytes for 04 01 aa and 4 for 04 02 bb cc.
  EXPECT_EQ(toHex(*der), "30070401aa0402bbcc");
  auto back = decodeSignedKey(*der);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->publicKey, key.publicKey);
  EXPECT_EQ(back->signature, key.signature);

  // Lengths of 128 bytes and more take the long form.
  SignedKey big{Bytes(300, 1), Bytes(128, 2)};
  // 300 is written as 82 01 2c, and 128, the smallest long-form length, as 81 80.
  auto bigDer = encodeSignedKey(big);
  ASSERT_TRUE(bigDer);
  auto bigBack = decodeSignedKey(*bigDer);
  ASSERT_TRUE(bigBack) << bigBack.error().message;
  EXPECT_EQ(bigBack->publicKey, big.publicKey);
  EXPECT_EQ(bigBack->signature, big.signature);
}

TEST(SignedKey, RefusesAnythingButTheCanonicalTwoOctetStrings) {
  Bytes oversized = {0x30, 0x82, 0x20, 0x04, 0x04, 0x82, 0x20, 0x00};
  oversized.resize(oversized.size() + 0x2000, 0);
  const std::pair<const char*, Bytes> cases[] = {
      {"empty input", {}},
      {"bare OCTET STRING", hex("0401aa")},
      {"one item", hex("30030401aa")},
      {"three items", hex("30090401aa0401bb0401cc")},
      {"INTEGER instead of OCTET STRING", hex("3006020101" "0401bb")},
      {"trailing byte", hex("30060401aa0401bb00")},
      {"long-form length", hex("3081060401aa0401bb")},
      {"indefinite length", hex("30800401aa0401bb0000")},
      {"constructed OCTET STRING", hex("300924040402aabb0401bb")},
      {"truncated", hex("30060401aa04")},
      {"length past the end", hex("30ff0401aa0401bb")},
      {"empty public key", hex("300504000401bb")},
      {"empty signature", hex("30050401aa0400")},
      {"larger than the limit", oversized},
  };
  for (const auto& [name, der] : cases) EXPECT_FALSE(decodeSignedKey(der)) << name;
}

}  // namespace
