/*
 * Looks up an interface's address families and compares a packet's source with its prefixes, bit
 * by bit.
 */
#include "p2p/discovery/mdns/link_interfaces.h"

namespace p2p::mdns {

bool LinkInterface::has(bool v6) const {
  for (const auto& a : addrs)
    if (a.v6 == v6) return true;
  return false;
}

bool onLocalLink(const LinkInterface& iface, BytesView source) {
  const bool v6 = source.size() == 16;
  if (!v6 && source.size() != 4) return false;
  // fe80::/10 covers ten bits, so the mask keeps the top two of the second byte: 0xbf passes, 0xc0
  // does not.
  if (v6 && source[0] == 0xfe && (source[1] & 0xc0) == 0x80) return true;
  for (const auto& a : iface.addrs) {
    if (a.v6 != v6 || a.ip.size() != source.size()) continue;
    int bits = a.prefixLength;
    bool match = true;
    for (int i = 0; i < bits && match; ++i) {
      int byte = i / 8, bit = 7 - i % 8;
      match = ((a.ip[size_t(byte)] >> bit) & 1) == ((source[size_t(byte)] >> bit) & 1);
    }
    if (match) return true;
  }
  return false;
}

}  // namespace p2p::mdns
