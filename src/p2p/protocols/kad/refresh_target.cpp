/*
 * Searches for a peer ID in the wanted bucket by hashing the seed with a counter appended, until a
 * hash lands there or the tries run out.
 */
#include "p2p/protocols/kad/refresh_target.h"

#include <algorithm>

#include "p2p/multiformats/multihash.h"

namespace p2p::kad {

std::optional<PeerId> refreshTarget(const KadId& self, unsigned bucket, BytesView seed) {
  if (bucket >= kMaxRefreshedBucket) return std::nullopt;
  Bytes input(seed.begin(), seed.end());
  input.resize(input.size() + 4);
  // 2^(bucket+1) tries expected; 64 times that fails with odds of e^-64.
  const uint32_t tries = uint32_t(64) << (bucket + 1);
  // The counter fills the last four bytes, low byte first, so each try hashes different input;
  // bucket 15 allows at most 64 << 16 = 4194304 tries.
  for (uint32_t i = 0; i < tries; ++i) {
    for (int b = 0; b < 4; ++b) input[input.size() - 4 + size_t(b)] = uint8_t(i >> (8 * b));
    Bytes mh = multihash::sha2_256(input);
    KadId pos = kadId(mh);
    if (std::min(commonPrefixLength(self, pos), 255u) == bucket) return *PeerId::fromBytes(mh);
  }
  return std::nullopt;
}

}  // namespace p2p::kad
