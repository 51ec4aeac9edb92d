#pragma once
// Seed and relay lists: comma-separated multiaddresses that end in /p2p/<id>.
#include <string_view>
#include <vector>

#include "p2p/base/result.h"
#include "p2p/multiformats/multiaddr.h"

namespace qiv {

inline constexpr size_t maxPeerListEntries = 16;

p2p::Result<std::vector<p2p::PeerInfo>> infos(std::string_view s);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trimSpace(std::string_view s);

}  // namespace qiv
