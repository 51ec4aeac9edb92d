#pragma once
#include <gtest/gtest.h>

#include <string_view>

#include "p2p/base/bytes.h"

namespace p2p::crypto::test {

// Hex fixture to bytes; a typo in a fixture fails the test that uses it.
inline Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(fromHex(h, out)) << "bad hex fixture: " << h;
  return out;
}

template <class Container>
std::string hexOf(const Container& c) {
  return toHex(BytesView(c.data(), c.size()));
}

}  // namespace p2p::crypto::test
