/*
 * Hashes keys to 256-bit positions and compares them by XOR, most significant byte first, so the
 * first differing byte settles both shared prefix and closeness.
 */
#include "p2p/protocols/kad/kad_key.h"

#include <bit>

#include "p2p/crypto/sha256.h"

namespace p2p::kad {

KadId kadId(BytesView key) { return crypto::sha256(key); }

KadId xorDistance(const KadId& a, const KadId& b) {
  KadId d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

unsigned commonPrefixLength(const KadId& a, const KadId& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = a[i] ^ b[i];
    // If byte 1 is the first to differ, with XOR 0x10, the result is 8 + 3 = 11.
    if (x) return unsigned(i * 8 + std::countl_zero(x));
  }
  return 256;
}

bool closerTo(const KadId& target, const KadId& a, const KadId& b) {
  for (size_t i = 0; i < target.size(); ++i) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

}  // namespace p2p::kad
