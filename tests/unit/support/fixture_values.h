#pragma once
// Building blocks the unit tests share: bytes from hex, multiaddresses from
// text and fresh keys, each failing the test on a bad fixture.
#include <string_view>

#include <gtest/gtest.h>

#include "p2p/base/bytes.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::test_values {

inline Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(fromHex(h, out)) << "bad hex fixture: " << h;
  return out;
}

inline Multiaddr addr(std::string_view text) {
  auto m = Multiaddr::parse(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : Multiaddr();
}

inline crypto::PrivateKey freshKey() {
  auto k = crypto::PrivateKey::generateEd25519();
  EXPECT_TRUE(k);
  return *k;
}

}  // namespace p2p::test_values
