/*
 * Turns the host's listen addresses into the data its DNS records carry. One pass over the
 * addresses does two separate jobs: it picks an IP per family for the host name, and it collects
 * the TXT strings of the addresses that pass the filter. An address may serve the first and fail
 * the second.
 */
#include "p2p/discovery/mdns/record_set.h"

#include <algorithm>

namespace p2p::mdns {
namespace {

// DNS names compare without regard to ASCII case, so the tail is lowered before comparing:
// "Box.LOCAL" passes.
bool endsWithLocal(std::string_view name) {
  constexpr std::string_view suffix = ".local";
  if (name.size() < suffix.size()) return false;
  auto tail = name.substr(name.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; });
}

bool loopback4(const Ip4& ip) { return ip[0] == 127; }
bool loopback6(const Ip6& ip) {
  static constexpr Ip6 one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

}  // namespace

bool announceable(const Multiaddr& a) {
  auto parts = a.components();
  if (parts.empty()) return false;
  switch (parts.front().code()) {
    case proto::IP4:
    case proto::IP6:
      break;
    case proto::DNS:
    case proto::DNS4:
    case proto::DNS6:
      if (!endsWithLocal(asText(parts.front().value))) return false;
      break;
    default:
      return false;
  }
  // One of these components anywhere in the address rules it out, not just at the front.
  for (const auto& c : parts) {
    switch (c.code()) {
      case proto::P2P_CIRCUIT:
      case proto::WS:
      case proto::WSS:
      case proto::WEBTRANSPORT:
      case proto::WEBRTC:
      case proto::WEBRTC_DIRECT:
        return false;
      default:
        break;
    }
  }
  return true;
}

Result<RecordSet> buildRecordSet(const PeerId& self, const std::vector<Multiaddr>& interfaceListenAddrs) {
  RecordSet set;
  std::optional<Ip4> loop4;
  std::optional<Ip6> loop6;
  bool anyIp = false;
  const std::string suffix = "/p2p/" + self.toBase58();
  for (const auto& a : interfaceListenAddrs) {
    auto parts = a.components();
    if (parts.empty()) continue;
    const auto& first = parts.front();
    if (first.code() == proto::IP4 && first.value.size() == 4) {
      anyIp = true;
      Ip4 ip;
      std::copy(first.value.begin(), first.value.end(), ip.begin());
      // Loopback goes to a slot of its own, so its place in the list cannot decide the result:
      // loopback first and a LAN address second still gives the LAN address. Within a slot the
      // first one stays.
      auto& slot = loopback4(ip) ? loop4 : set.ip4;
      if (!slot) slot = ip;
    } else if (first.code() == proto::IP6 && first.value.size() == 16) {
      anyIp = true;
      Ip6 ip;
      std::copy(first.value.begin(), first.value.end(), ip.begin());
      auto& slot = loopback6(ip) ? loop6 : set.ip6;
      if (!slot) slot = ip;
    }
    // The IP was noted above, before this filter, so a WebSocket address on an IP still supplies
    // the host's A or AAAA record though it gets no TXT string.
    if (!announceable(a)) continue;
    std::string text = std::string(kDnsaddrPrefix) + a.toString();
    // An address that already names a peer keeps its ending; a second one is not added.
    if (!a.peerId()) text += suffix;
    if (text.size() <= kMaxTxtString) set.txt.push_back(std::move(text));
  }
  if (!anyIp) return fail("mdns: no listen address is an IP address");
  if (!set.ip4) set.ip4 = loop4;
  if (!set.ip6) set.ip6 = loop6;
  return set;
}

std::string randomInstanceName(std::mt19937_64& rng) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<size_t> length(kMinInstanceName, kMaxInstanceName);
  // Both bounds are inclusive, hence the 1 taken off: indexes run from 0 to 35.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(length(rng), ' ');
  for (auto& c : s) c = alphabet[pick(rng)];
  return s;
}

}  // namespace p2p::mdns
