#pragma once
// The grammar of chain-read request paths. A node sends only paths this
// accepts and serves only paths this accepts, and passes an accepted path
// on exactly as received.
//
// Accepted, and nothing else (at most 128 bytes, read as the target of an
// HTTP request line, so "#" is an ordinary character):
//   /health and /mempool, with no query or a lone "?";
//   /blocks?<query> whose query, split at "&" (empty pieces skipped, a
//   piece holding ";" refused) and form-decoded ("+" is a blank, %XX a
//   byte), holds exactly the names "start" and "limit", once each, in any
//   order: start is decimal digits up to 2^53 - 2, limit decimal digits
//   from 1 to 16, leading zeros allowed in both.
// No percent sign is allowed before the "?", not even a well-formed one.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qiv::wire {

inline constexpr size_t maxPathBytes = 128;
// Bounds of the two block parameters. "start" stays below 2^53 - 1 so that
// it and the indexes after it are exact in peers that keep numbers as
// doubles; "limit" bounds the work one request asks of the local node.
inline constexpr uint64_t maxBlockStart = (uint64_t(1) << 53) - 2;
inline constexpr uint64_t maxBlockLimit = 16;

bool Path(std::string_view s);

}  // namespace qiv::wire
