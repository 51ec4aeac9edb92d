#include "qivpeer/address_classes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qiv {
namespace {

// An address belongs to the prefix when its first `bits` bits equal those of `base`; bytes left
// out of an initializer are zero.
struct Prefix4 {
  std::array<uint8_t, 4> base;
  int bits;
};
struct Prefix6 {
  std::array<uint8_t, 16> base;
  int bits;
};

// Read in both directions: a match here rules an address out of publicDial and makes it acceptable
// to lanDialable.
constexpr Prefix4 privateIPv4[] = {
    {{127, 0, 0, 0}, 8},    {{10, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10},
    {{172, 16, 0, 0}, 12},  {{192, 168, 0, 0}, 16}, {{169, 254, 0, 0}, 16},
};
constexpr Prefix6 privateIPv6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0xfc}, 7},
    {{0xfe, 0x80}, 10},
};
constexpr Prefix4 unroutableIPv4[] = {
    {{0, 0, 0, 0}, 8},       {{192, 0, 0, 0}, 26},    {{192, 0, 2, 0}, 24},  {{192, 88, 99, 0}, 24},
    {{198, 18, 0, 0}, 15},   {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24}, {{224, 0, 0, 0}, 4},
    {{240, 0, 0, 0}, 4},     {{255, 255, 255, 255}, 32},
};
constexpr Prefix6 unroutableIPv6[] = {
    {{0xff}, 8},
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
};
// Covers first bytes 0x20 to 0x3f.
constexpr Prefix6 globalUnicastIPv6[] = {
    {{0x20}, 3},
};
// Both ranges lie outside 2000::/3, so passesPublicTables has to admit them separately.
constexpr Prefix6 nat64[] = {
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48},
    {{0, 0x64, 0xff, 0x9b}, 96},
};
// The shared address space of carrier-grade NAT.
constexpr Prefix4 sharedNAT = {{100, 64, 0, 0}, 10};

template <size_t N>
bool inPrefix(const uint8_t* addr, const std::array<uint8_t, N>& base, int bits) {
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((addr[byte] >> bit) & 1) != ((base[size_t(byte)] >> bit) & 1)) return false;
  }
  return true;
}

template <class Table>
bool inTable4(const std::array<uint8_t, 4>& a, const Table& t) {
  for (const auto& p : t)
    if (inPrefix(a.data(), p.base, p.bits)) return true;
  return false;
}
template <class Table>
bool inTable6(const std::array<uint8_t, 16>& a, const Table& t) {
  for (const auto& p : t)
    if (inPrefix(a.data(), p.base, p.bits)) return true;
  return false;
}

// An IP address as judged by the tables: IPv4-mapped IPv6 counts as IPv4.
struct Ip {
  // Tells which array holds the address; the other one stays zero.
  bool v4;
  std::array<uint8_t, 4> a4{};
  std::array<uint8_t, 16> a6{};
};

std::optional<Ip> ipOf(const p2p::Component& c) {
  Ip ip{};
  if (c.code() == p2p::proto::IP4 && c.value.size() == 4) {
    ip.v4 = true;
    std::copy(c.value.begin(), c.value.end(), ip.a4.begin());
    return ip;
  }
  if (c.code() == p2p::proto::IP6 && c.value.size() == 16) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, c.value.begin())) {
      ip.v4 = true;
      std::copy(c.value.begin() + 12, c.value.end(), ip.a4.begin());
    } else {
      ip.v4 = false;
      std::copy(c.value.begin(), c.value.end(), ip.a6.begin());
    }
    return ip;
  }
  return std::nullopt;
}

// The first component that is not an ip6zone decides.
std::optional<p2p::Component> decidingComponent(const p2p::Multiaddr& a) {
  // A zone is written ahead of its address, so /ip6zone/eth0/ip6/fe80::1 is decided by fe80::1.
  for (auto& c : a.components())
    if (c.code() != p2p::proto::IP6ZONE) return c;
  return std::nullopt;
}

bool passesPublicTables(const p2p::Component& c) {
  auto ip = ipOf(c);
  if (!ip) return false;
  if (c.code() == p2p::proto::IP4) return !inTable4(ip->a4, privateIPv4) && !inTable4(ip->a4, unroutableIPv4);
  // An IPv4-mapped address matches none of the IPv6 tables.
  if (ip->v4) return false;
  // privateIPv6 need not be consulted, since its ranges all fall outside 2000::/3. The
  // documentation range 2001:db8::/32 falls inside it and has to be taken out.
  return (inTable6(ip->a6, globalUnicastIPv6) && !inTable6(ip->a6, unroutableIPv6)) || inTable6(ip->a6, nat64);
}

// Global unicast and not private, in the usual socket-library sense.
bool globalUnicastNotPrivate(const Ip& ip) {
  if (ip.v4) {
    const auto& a = ip.a4;
    bool unspecified = a == std::array<uint8_t, 4>{0, 0, 0, 0};
    bool broadcast = a == std::array<uint8_t, 4>{255, 255, 255, 255};
    bool loopback = a[0] == 127;
    // Keeping the top four bits matches 224 to 239; the same mask in the 172 test below matches
    // second bytes 16 to 31.
    bool multicast = (a[0] & 0xf0) == 224;
    bool linkLocal = a[0] == 169 && a[1] == 254;
    bool priv = a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
    return !unspecified && !broadcast && !loopback && !multicast && !linkLocal && !priv;
  }
  const auto& a = ip.a6;
  bool unspecified = a == std::array<uint8_t, 16>{};
  bool loopback = a == std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool multicast = a[0] == 0xff;
  // The mask keeps the top two bits of the second byte, giving fe80::/10, which runs up to febf.
  bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  bool priv = (a[0] & 0xfe) == 0xfc;
  return !unspecified && !loopback && !multicast && !linkLocal && !priv;
}

std::vector<std::string_view> splitSlash(std::string_view t) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t slash = t.find('/', start);
    pieces.push_back(t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

bool isLocalhostName(std::string_view name) {
  // The leading dot makes "app.localhost" match but not "mylocalhost".
  constexpr std::string_view suffix = ".localhost";
  return name == "localhost" || name.ends_with(suffix);
}

}  // namespace

bool publicDial(const p2p::Multiaddr& a) {
  auto decider = decidingComponent(a);
  if (!decider || !passesPublicTables(*decider)) return false;
  std::string text = a.toString();
  std::string_view t = text;
  // Turns away text that starts with a zone, which decidingComponent skips, and ensures that the
  // front component taken below exists and is an IP.
  if (!t.starts_with("/ip4/") && !t.starts_with("/ip6/")) return false;
  auto pieces = splitSlash(t);
  // Five pieces means an IP, a transport and a port, which makes pieces[3] the transport name.
  if (pieces.size() < 5) return false;
  // The text begins with the address, so the first component is the one the
  // tables judged; judge its IP once more by the socket-library rules.
  auto comps = a.components();
  auto ip = ipOf(comps.front());
  if (!ip || !globalUnicastNotPrivate(*ip)) return false;
  // globalUnicastNotPrivate does not exclude this range, so the second check tests it explicitly.
  if (ip->v4 && inPrefix(ip->a4.data(), sharedNAT.base, sharedNAT.bits)) return false;
  // TCP passes whatever follows it; /udp/4001 alone does not pass without a /quic-v1 part.
  return pieces[3] == "tcp" || (pieces[3] == "udp" && t.find("/quic-v1") != std::string_view::npos);
}

// A relayed address starts with the relay's own IP and can therefore pass publicDial, so the
// circuit marker is looked for in the text.
bool directPublic(const p2p::Multiaddr& a) {
  return publicDial(a) && a.toString().find("/p2p-circuit") == std::string::npos;
}

bool lanDialable(const p2p::Multiaddr& a) {
  auto c = decidingComponent(a);
  if (!c) return false;
  switch (c->code()) {
    case p2p::proto::IP4: {
      auto ip = ipOf(*c);
      return ip && inTable4(ip->a4, privateIPv4);
    }
    case p2p::proto::IP6: {
      auto ip = ipOf(*c);
      return ip && !ip->v4 && inTable6(ip->a6, privateIPv6);
    }
    case p2p::proto::DNS:
    case p2p::proto::DNS4:
    case p2p::proto::DNS6:
    case p2p::proto::DNSADDR:
      // Names are judged by spelling alone, so a host name that resolves to a private address
      // still gives false.
      return isLocalhostName(p2p::asText(c->value));
    default:
      return false;
  }
}

}  // namespace qiv
