// Seed and relay lists: comma-separated multiaddresses ending in a peer ID.
#include <cstdint>
#include <string_view>

#include "qivpeer/peer_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qiv::infos(text);
  if (r) {
    if (r->size() > qiv::maxPeerListEntries) __builtin_trap();
    for (const auto& info : *r) {
      if (info.id.empty() || info.addrs.size() > 1) __builtin_trap();
    }
  }
  return 0;
}
