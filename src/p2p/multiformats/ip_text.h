#pragma once
// IPv4 and IPv6 addresses in text: strict parsing and canonical printing.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace p2p {

using Ip4Bytes = std::array<uint8_t, 4>;
using Ip6Bytes = std::array<uint8_t, 16>;

// Dotted decimal, four parts, no leading zeros.
std::optional<Ip4Bytes> parseIp4(std::string_view text);
// RFC 4291 text (upper or lower case hex, "::", a dotted IPv4 tail); no zone.
std::optional<Ip6Bytes> parseIp6(std::string_view text);

std::string formatIp4(const Ip4Bytes& ip);
// RFC 5952: lower case, no leading zeros, the longest run of two or more
// zero groups (the first of equal runs) as "::", and IPv4-mapped addresses
// as ::ffff:a.b.c.d.
std::string formatIp6(const Ip6Bytes& ip);

}  // namespace p2p
