// Peer IDs in text: parsing never fails badly, and a parsed ID reads back
// from both of its printed forms.
#include <cstdlib>
#include <string_view>

#include "p2p/multiformats/peer_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = p2p::PeerId::parse(text);
  if (!id) return 0;
  auto fromBytes = p2p::PeerId::fromBytes(id->bytes());
  auto fromBase58 = p2p::PeerId::parse(id->toBase58());
  auto fromCid = p2p::PeerId::parse(id->toCidBase32());
  if (!fromBytes || *fromBytes != *id || !fromBase58 || *fromBase58 != *id || !fromCid || *fromCid != *id) {
    std::abort();
  }
  return 0;
}
