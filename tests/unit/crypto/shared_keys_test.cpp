// Keys are shared between connections: copies share one key object, and
// several threads may sign and verify with it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p2p/crypto/keys.h"

namespace p2p::crypto {
namespace {

TEST(SharedKeys, ConcurrentSigningAndVerifyingWithOneKeyObject) {
  for (KeyType type : {KeyType::RSA, KeyType::Ed25519, KeyType::Secp256k1, KeyType::ECDSA}) {
    auto key = PrivateKey::generate(type);
    ASSERT_TRUE(key) << keyTypeName(type);
    const PrivateKey copy = *key;
    EXPECT_EQ(copy.impl(), key->impl());  // a copy does not re-parse
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          const std::string msg = "thread " + std::to_string(t) + " message " + std::to_string(i);
          auto sig = copy.sign(asBytes(msg));
          if (!sig || !copy.publicKey().verify(asBytes(msg), *sig) ||
              copy.publicKey().verify(asBytes(msg + "."), *sig))
            ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << keyTypeName(type);
  }
}

}  // namespace
}  // namespace p2p::crypto
