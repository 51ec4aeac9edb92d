/*
 * Pins the unsigned varint format: seven bits per byte, lowest group first, with the high bit set
 * while more bytes follow. Values are limited to nine bytes, or 63 bits, and must use the shortest
 * form. Encoding, size calculation and decoding are checked against the same table.
 */
#include "p2p/multiformats/varint.h"

#include <gtest/gtest.h>
#include "../support/fixture_values.h"

using namespace p2p;

namespace {

using test_values::hex;
}  // namespace

TEST(Varint, EncodesAndDecodesBoundaries) {
  struct Case { uint64_t value; const char* hex; };
  // The rows sit on both sides of a length change. For example, ac 02 is 44 + 2 * 128 = 300.
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {255, "ff01"},
      {300, "ac02"},
      {16383, "ff7f"},
      {16384, "808001"},
      {(uint64_t{1} << 56) - 1, "ffffffffffffff7f"},
      {uint64_t{1} << 56, "8080808080808080" "01"},
      {varint::kMaxValue, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    Bytes want = hex(c.hex);
    EXPECT_EQ(varint::encode(c.value), want) << c.value;
    EXPECT_EQ(varint::encodedSize(c.value), want.size()) << c.value;
    auto d = varint::decode(want);
    ASSERT_TRUE(d) << c.hex << ": " << d.error().message;
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->size, want.size());
  }
}

TEST(Varint, StopsAtTheFirstCompleteVarint) {
  Bytes in = hex("ac02ff");
  BytesView rest = in;
  auto v = varint::take(rest);
  // take moves the view past the two bytes it used, leaving ff for the next read.
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 300u);
  EXPECT_EQ(rest.size(), 1u);
}

TEST(Varint, RejectsMalformedInput) {
  struct Case { const char* name; const char* hex; Error want; };
  // Truncated means more input could still complete the value. A ninth byte that continues is
  // already an overflow, whatever follows it.
  const Case cases[] = {
      {"empty", "", varint::truncatedError()},
      {"continuation at end", "80", varint::truncatedError()},
      {"eight continuation bytes", "ffffffffffffffff", varint::truncatedError()},
      {"zero written in two bytes", "8000", varint::notMinimalError()},
      {"one written in two bytes", "8100", varint::notMinimalError()},
      {"127 padded to three bytes", "ff8000", varint::notMinimalError()},
      {"nine bytes with a zero last", "ffffffffffffffff00", varint::notMinimalError()},
      {"ninth byte continues", "ffffffffffffffff80", varint::overflowError()},
      {"ten bytes (2^63)", "80808080808080808001", varint::overflowError()},
      {"64-bit maximum", "ffffffffffffffffff01", varint::overflowError()},
  };
  for (const auto& c : cases) {
    auto d = varint::decode(hex(c.hex));
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().is(c.want)) << c.name << ": " << d.error().message;
  }
}
