#pragma once
// Addresses as protocol messages carry them, one multiaddress's bytes per
// field: what a codec keeps of them, and what it skips (and counts).
#include <optional>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p {

// The address in `bytes`, or nothing when it does not parse or is empty.
std::optional<Multiaddr> usableAddr(BytesView bytes);

// One entry of a list bounded at `limit` entries, `seen` counting every
// entry so far: appended to `list` when it is usable and within the
// bound, otherwise skipped (false, for the caller's count).
bool keepBoundedAddr(std::vector<Multiaddr>& list, BytesView bytes, size_t& seen, size_t limit);

}  // namespace p2p
