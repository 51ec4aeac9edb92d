/*
 * Checks the connection cap worked out from the file handle limit: a quarter of it, held between
 * 512 and 16384, so 20000 gives 5000 and 1024 gives 512.
 */
#include "qivpeer/bridge/connection_limit.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qiv::bridge {
namespace {

TEST(BridgeConnectionLimit, AQuarterOfTheDescriptorsWithinBounds) {
  struct Case {
    uint64_t fileHandles;
    size_t connections;
  } cases[] = {
      {0, 512},          {1024, 512},        {2048, 512},         {4096, 1024},
      {20000, 5000},     {65536, 16384},     {1u << 20, 16384},   {UINT64_MAX, 16384},
  };
  for (const auto& c : cases) EXPECT_EQ(bridgeConnectionLimit(c.fileHandles), c.connections) << c.fileHandles;
}

}  // namespace
}  // namespace qiv::bridge
