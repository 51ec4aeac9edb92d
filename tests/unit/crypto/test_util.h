#pragma once
#include <gtest/gtest.h>

#include <string_view>

#include "p2p/base/bytes.h"
#include "../support/fixture_values.h"

namespace p2p::crypto::test {

// Hex fixture to bytes; a typo in a fixture fails the test that uses it.
using test_values::hex;
template <class Container>
std::string hexOf(const Container& c) {
  return toHex(BytesView(c.data(), c.size()));
}

}  // namespace p2p::crypto::test
