#pragma once
// HKDF with SHA-256 (RFC 5869), and the two- and three-output form the
// Noise handshake uses to advance its chaining key.
#include <tuple>
#include <utility>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/crypto/sha256.h"

namespace p2p::crypto {

// HKDF's limit: at most 255 blocks of output.
inline constexpr size_t kHkdfSha256MaxLength = 255 * kSha256Size;

// Extract then expand; an empty salt means HashLen zero bytes. Fails for a
// length of 0 or above kHkdfSha256MaxLength.
Result<Bytes> hkdfSha256(BytesView salt, BytesView ikm, BytesView info, size_t length);

// Noise's HKDF(chaining_key, input_key_material): 2 or 3 outputs of 32 bytes,
// i.e. the first 64 or 96 bytes of hkdfSha256(chainingKey, ikm, "", n).
std::pair<Sha256Digest, Sha256Digest> noiseHkdf2(BytesView chainingKey, BytesView ikm);
std::tuple<Sha256Digest, Sha256Digest, Sha256Digest> noiseHkdf3(BytesView chainingKey,
                                                                BytesView ikm);

}  // namespace p2p::crypto
