#include "qivpeer/cache_file.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "json/reader.h"
#include "qivpeer/address_classes.h"

namespace qiv {

std::vector<p2p::PeerInfo> cachedPeers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 0 || size_t(st.st_size) > maxCacheFileBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Read at most one byte past the limit, in case the file grew since stat.
  std::string content(maxCacheFileBytes + 1, '\0');
  in.read(content.data(), std::streamsize(content.size()));
  if (in.bad()) return {};
  content.resize(size_t(in.gcount()));
  if (content.size() > maxCacheFileBytes) return {};

  auto elements = json::decodeArray(content);
  if (!elements || elements->size() > maxCacheEntries) return {};
  std::vector<std::string> texts;
  for (auto raw : *elements) {
    // Any element that is not a string, null included, makes the whole
    // file unusable.
    if (json::kindOf(raw) != json::Kind::string) return {};
    auto s = json::decodeString(raw);
    if (!s) return {};
    texts.push_back(std::move(*s));
  }

  std::vector<p2p::PeerInfo> out;
  for (const auto& text : texts) {
    auto addr = p2p::Multiaddr::parse(text);
    if (!addr) continue;
    auto [rest, last] = addr->splitLast();
    if (!last || last->code() != p2p::proto::P2P) continue;
    auto id = p2p::PeerId::fromBytes(last->value);
    if (!id || rest.empty() || !publicDial(rest)) continue;
    out.push_back({*id, {rest}});
  }
  return out;
}

}  // namespace qiv
