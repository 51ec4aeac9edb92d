#pragma once
// The grammar of mining-pool request documents. A node sends only requests
// this accepts and forwards to its pool service only requests this accepts.
//
// A request is 1 to 2048 bytes of JSON whose top-level value is an object
// (member names compared after unescaping, repeats allowed with the last
// one counting) of exactly one of these forms, with no other member:
//   {"op":"info"}
//   {"op":"job","address":<string matching poolAddress>}
//   {"op":"share","nonce":<plain decimal digits, below 2^52>,"job":<string matching poolToken>}
#include <cstdint>
#include <string_view>

#include "p2p/base/bytes.h"

namespace qiv::wire {

// A named check of a whole decoded string, with the pattern it stands for
// (anchored at both ends; "$" only at the very end, never before a final
// line feed). The checks are written out by hand rather than run through a
// regex engine, which would be far slower for what are fixed-length tests.
struct TextPattern {
  std::string_view pattern;
  bool (*matches)(std::string_view);
};

bool isPoolAddress(std::string_view s);  // "c" and 72 lowercase hex digits
bool isPoolToken(std::string_view s);    // 32 of A-Z a-z 0-9 _ -

inline constexpr TextPattern poolAddress{"^c[0-9a-f]{72}$", &isPoolAddress};
inline constexpr TextPattern poolToken{"^[A-Za-z0-9_-]{32}$", &isPoolToken};

inline constexpr size_t maxPoolRequestBytes = 2048;
// Nonces must stay exact in the pool service's double-precision numbers.
inline constexpr uint64_t poolNonceLimit = uint64_t(1) << 52;  // first refused value

bool PoolRequest(p2p::BytesView b);

}  // namespace qiv::wire
