#pragma once
// The peer cache file: public addresses of recently verified peers.
#include <string>
#include <vector>

#include "p2p/multiformats/multiaddr.h"

namespace qiv {

inline constexpr const char* cacheFileName = "verified-public-peers.json";
inline constexpr size_t maxCacheFileBytes = 16384;
inline constexpr size_t maxCacheEntries = 16;

// The peers of the cache file; every problem gives an empty list.
std::vector<p2p::PeerInfo> cachedPeers(const std::string& path);

}  // namespace qiv
