#pragma once
// What this node announces on the local link: the "dnsaddr=" TXT strings
// of its addresses and the IP addresses of its host name, derived from the
// host's interface listen addresses. Pure: no sockets, no clock.
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "p2p/base/result.h"
#include "p2p/discovery/mdns/dns_message.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::mdns {

// A DNS character string holds at most 255 bytes; a TXT string for an
// address longer than that is left out.
inline constexpr size_t kMaxTxtString = 255;
inline constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";
// Instance names are 32 to 63 characters (63 is the DNS label limit).
inline constexpr size_t kMinInstanceName = 32;
inline constexpr size_t kMaxInstanceName = 63;

struct RecordSet {
  std::vector<std::string> txt;  // each "dnsaddr=<address>/p2p/<id>"
  std::optional<Ip4> ip4;
  std::optional<Ip6> ip6;
  bool operator==(const RecordSet&) const = default;
};

// Whether an address goes into a TXT string: its first component is an IP
// address or a DNS name under ".local", and it has no relay, WebSocket,
// WebTransport or WebRTC component.
bool announceable(const Multiaddr& a);

// Builds the set: one TXT string per announceable address, in order, and
// the first IPv4 and IPv6 addresses. Loopback addresses are taken only when
// no other address of the family exists (they reach nothing on the link).
// Error when no address begins with an IP address.
Result<RecordSet> buildRecordSet(const PeerId& self, const std::vector<Multiaddr>& interfaceListenAddrs);

// A fresh random name of 32 to 63 lowercase letters and digits.
std::string randomInstanceName(std::mt19937_64& rng);

}  // namespace p2p::mdns
