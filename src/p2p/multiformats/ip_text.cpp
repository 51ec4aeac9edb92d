#include "p2p/multiformats/ip_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace p2p {
namespace {

// inet_pton wants a NUL-terminated string; text with a NUL inside must not
// be cut short there and pass as an address.
bool toCString(std::string_view text, char (&buf)[64]) {
  if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

}  // namespace

// Parsing uses glibc's inet_pton, which is strict in the ways wanted (four
// decimal parts without leading zeros; at most one "::"; hex groups of at
// most four digits). Printing is hand-written: glibc's inet_ntop prints
// ::a.b.c.d forms that RFC 5952 does not.
std::optional<Ip4Bytes> parseIp4(std::string_view text) {
  char buf[64];
  Ip4Bytes ip;
  if (!toCString(text, buf) || inet_pton(AF_INET, buf, ip.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<Ip6Bytes> parseIp6(std::string_view text) {
  char buf[64];
  Ip6Bytes ip;
  if (!toCString(text, buf) || inet_pton(AF_INET6, buf, ip.data()) != 1) return std::nullopt;
  return ip;
}

std::string formatIp4(const Ip4Bytes& ip) {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(ip[i]);
  }
  return out;
}

std::string formatIp6(const Ip6Bytes& ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    return "::ffff:" + formatIp4({ip[12], ip[13], ip[14], ip[15]});
  }
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = uint16_t(ip[2 * i] << 8 | ip[2 * i + 1]);

  // The longest run of zero groups, the first one when runs tie.
  size_t bestStart = 8, bestLen = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestStart = 8;  // a single zero group stays "0"

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (i && i != bestStart + bestLen) out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (groups[i] >> shift) & 15;
      if (nibble || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
  }
  return out;
}

}  // namespace p2p
