#pragma once
// The peer cache file: public addresses of recently verified peers.
#include <functional>
#include <string>
#include <vector>

#include "p2p/multiformats/multiaddr.h"

namespace p2p::host {
class Host;
}

namespace qiv {

inline constexpr const char* cacheFileName = "verified-public-peers.json";
inline constexpr size_t maxCacheFileBytes = 16384;
inline constexpr size_t maxCacheEntries = 16;

// The peers of the cache file; every problem gives an empty list.
std::vector<p2p::PeerInfo> cachedPeers(const std::string& path);

// The addresses the address book currently holds for a peer.
using AddrsOf = std::function<std::vector<p2p::Multiaddr>(const p2p::PeerId&)>;

// Rewrites the cache file: the public addresses of `ids` (in that order,
// each peer's in the address book's order), then the entries of the
// current file, without repeats and at most 16 in all. Nothing is written
// when there is nothing to write; the new content replaces the old only by
// the rename of a completely written temporary file. Never reports an
// error: on any failure the previous file stays as it was.
void saveVerified(const AddrsOf& addrsOf, const std::string& path, const std::vector<p2p::PeerId>& ids);
// The same with the host's address book.
void saveVerified(p2p::host::Host& host, const std::string& path, const std::vector<p2p::PeerId>& ids);

}  // namespace qiv
