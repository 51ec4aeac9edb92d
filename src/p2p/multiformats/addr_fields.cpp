/*
 * Turns the raw bytes of address fields into parsed addresses, checking the bound before parsing
 * so that entries past it cost no parsing.
 */
#include "p2p/multiformats/addr_fields.h"

namespace p2p {

std::optional<Multiaddr> usableAddr(BytesView bytes) {
  auto a = Multiaddr::fromBytes(bytes);
  if (!a || a->empty()) return std::nullopt;
  return std::move(*a);
}

bool keepBoundedAddr(std::vector<Multiaddr>& list, BytesView bytes, size_t& seen, size_t limit) {
  // Unusable entries use up the bound too: with limit 2, a bad first entry leaves room for one
  // more.
  if (++seen > limit) return false;
  auto a = usableAddr(bytes);
  if (!a) return false;
  list.push_back(std::move(*a));
  return true;
}

}  // namespace p2p
