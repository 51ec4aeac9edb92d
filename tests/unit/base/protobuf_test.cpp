#include "p2p/base/protobuf.h"

#include <gtest/gtest.h>

using namespace p2p;

TEST(Protobuf, RoundTripsFields) {
  pb::Writer w;
  w.varintField(1, 300);
  w.stringField(2, "hi");
  pb::Reader r(w.bytes());
  auto a = r.next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->number, 1u);
  EXPECT_EQ((*a)->varint, 300u);
  auto b = r.next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(asText((*b)->bytes), "hi");
  auto end = r.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(Protobuf, RejectsMalformedInput) {
  struct Case { const char* name; Bytes in; };
  const Case cases[] = {
      {"length past end", {0x12, 0x05, 'a'}},
      {"truncated varint", {0x08, 0x80}},
      {"group wire type", {0x0b}},
      {"field number zero", {0x00, 0x01}},
      {"eleven-byte varint", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"truncated fixed32", {0x0d, 1, 2}},
  };
  for (const auto& c : cases) {
    pb::Reader r(c.in);
    auto f = r.next();
    EXPECT_FALSE(f) << c.name;
  }
}
