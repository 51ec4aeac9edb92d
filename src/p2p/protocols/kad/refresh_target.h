#pragma once
// What to look up to refresh one bucket: a peer ID whose position falls in
// that bucket. Positions are SHA-256 images, so the only way to get one is
// to try candidates; a bucket i takes about 2^(i+1) tries. Buckets from
// kMaxRefreshedBucket on are left to the lookup of our own ID, which walks
// through all of them on its way to us.
#include <optional>

#include "p2p/base/bytes.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/protocols/kad/kad_key.h"

namespace p2p::kad {

inline constexpr unsigned kMaxRefreshedBucket = 16;

// `seed`: fresh random bytes from the caller (so tests are reproducible).
// Nothing for buckets at or past kMaxRefreshedBucket.
std::optional<PeerId> refreshTarget(const KadId& self, unsigned bucket, BytesView seed);

}  // namespace p2p::kad
