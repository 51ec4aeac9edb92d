/*
 * Checks that cachePathFor keeps the key's directory and replaces the file name, including for a
 * bare name, the root directory and a doubled slash.
 */
#include "qivpeer/startup.h"

#include <gtest/gtest.h>

TEST(Startup, CachePathSitsBesideTheKey) {
  struct Case {
    std::string key, cache;
  };
  const Case cases[] = {
      {"qiv-p2p.key", "verified-public-peers.json"},
      {"keys/node.key", "keys/verified-public-peers.json"},
      {"/var/lib/qiv/node.key", "/var/lib/qiv/verified-public-peers.json"},
      {"/node.key", "/verified-public-peers.json"},
      {"a//b.key", "a/verified-public-peers.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(qiv::cachePathFor(c.key), c.cache) << c.key;
}
