#pragma once
// SHA-256 and HMAC-SHA256, one shot, over one buffer or several pieces
// taken as their concatenation (Noise's MixHash is sha256({h, data})).
#include <array>
#include <cstdint>
#include <initializer_list>

#include "p2p/base/bytes.h"

namespace p2p::crypto {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// These cannot fail for any input: OpenSSL only fails them when it cannot
// allocate a few hundred bytes, and then the process aborts.
Sha256Digest sha256(BytesView data);
Sha256Digest sha256(std::initializer_list<BytesView> pieces);
Sha256Digest hmacSha256(BytesView key, BytesView data);
Sha256Digest hmacSha256(BytesView key, std::initializer_list<BytesView> pieces);

}  // namespace p2p::crypto
