/*
 * Builds a source key from the first address component alone: a family prefix, then raw bytes,
 * four for IPv4 and the first eight for IPv6. The key is binary, not printable text.
 */
#include "p2p/net/connmgr/inbound_source.h"

namespace p2p::connmgr {

std::string inboundSourceOf(const Multiaddr& remote) {
  auto parts = remote.components();
  if (parts.empty()) return {};
  const Bytes& ip = parts[0].value;
  switch (parts[0].code()) {
    case proto::IP4:
      if (ip.size() != 4 || ip[0] == 127) return {};
      return "4/" + std::string(ip.begin(), ip.end());
    case proto::IP6: {
      if (ip.size() != 16) return {};
      static const Bytes loopback6 = [] {
        Bytes b(16, 0);
        b[15] = 1;
        return b;
      }();
      if (ip == loopback6) return {};
      // An IPv4-mapped address is its IPv4 address.
      static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(ip.begin(), ip.begin() + 12, mapped)) {
        // The loopback test above matches ::1 only, so mapped 127/8 addresses are caught here.
        if (ip[12] == 127) return {};
        return "4/" + std::string(ip.begin() + 12, ip.end());
      }
      return "6/" + std::string(ip.begin(), ip.begin() + 8);
    }
    default:
      return {};
  }
}

}  // namespace p2p::connmgr
