#pragma once
// Multihash: <hash code varint><digest length varint><digest>.
#include <cstdint>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::multihash {

inline constexpr uint64_t kIdentity = 0x00;
inline constexpr uint64_t kSha2_256 = 0x12;
inline constexpr size_t kSha2_256Size = 32;
// No digest of a hash function is this long; identity multihashes that
// carry more are refused too.
inline constexpr size_t kMaxDigestSize = 1024;

struct View {
  uint64_t code = 0;
  BytesView digest;
};

// Decodes a whole multihash: the length prefix must match the digest bytes
// exactly (nothing may follow), and sha2-256 digests must be 32 bytes. Other
// hash codes are accepted with any digest length up to kMaxDigestSize.
Result<View> decode(BytesView multihash);

Bytes encode(uint64_t code, BytesView digest);
Bytes identity(BytesView data);
// The sha2-256 multihash of `data`, and the bare digest.
Bytes sha2_256(BytesView data);
Bytes sha256Digest(BytesView data);

}  // namespace p2p::multihash
