#include "p2p/protocols/kad/rendezvous_key.h"

#include <gtest/gtest.h>

using namespace p2p;

// Answers worked out apart from this code (sha256sum and an RFC 4648
// base32 encoder); the empty one is the well-known CID of an empty raw block.
TEST(RendezvousKey, KnownAnswers) {
  const std::string chainNamespace =
      "qiv-mainnet-v1/4b1d7a0e9c3f52a86e07d1c4b9f3a25e8d60c7b14f92e3a57d08b6c1e49f2a73/"
      "9e2c51f7a83d06b4c1e9f27d5a08b3e6f41c92d7b50a6e83f1d47c29b6e05a18";
  ASSERT_EQ(chainNamespace.size(), 144u);
  struct Case {
    std::string ns;
    std::string text;
    std::string bytesHex;
  };
  const Case cases[] = {
      {chainNamespace, "bafkreicfii4rwozojss3n7rezp7lggn4yf6k4xkjcsi56tsdru7rvhhdui",
       "015512204542391b3b2e4ca5b6fe24cbfeb319bcc17cae5d491491df4e438d3f1a9ce3a2"},
      {"", "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", ""},
  };
  for (const auto& c : cases) {
    Cid key = kad::rendezvousKey(c.ns);
    EXPECT_EQ(key.version(), 1);
    EXPECT_EQ(key.codec(), multicodec::kRaw);
    EXPECT_EQ(key.toString(), c.text);
    if (!c.bytesHex.empty()) {
      EXPECT_EQ(toHex(key.bytes()), c.bytesHex);
      // Providers meet under the multihash: the CID without its version and codec.
      EXPECT_EQ(toHex(key.multihash()), c.bytesHex.substr(4));
    }
  }
}
