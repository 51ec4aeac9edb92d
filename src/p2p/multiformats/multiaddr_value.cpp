/*
 * Converts single component values between text and binary and checks binary ones. kindOf groups
 * protocol codes that share a format, and fromText, check and toText each switch on that group.
 * Names and paths pass the same helper checks from either form, so text and binary input follow
 * one rule. Framing, meaning length prefixes and fixed sizes, is left to the callers.
 */
#include "p2p/multiformats/multiaddr_value.h"

#include <algorithm>
#include <cstring>

#include "p2p/multiformats/base_x.h"
#include "p2p/multiformats/ip_text.h"
#include "p2p/multiformats/multibase.h"
#include "p2p/multiformats/multihash.h"

namespace p2p::multiaddr_value {
namespace {

enum class Kind { None, Ip4, Ip6, Port, Ip6Zone, IpCidr, Name, PeerId, CertHash, UnixPath, Memory };

Kind kindOf(uint32_t code) {
  switch (code) {
    case proto::IP4: return Kind::Ip4;
    case proto::IP6: return Kind::Ip6;
    case proto::TCP:
    case proto::UDP: return Kind::Port;
    case proto::IP6ZONE: return Kind::Ip6Zone;
    case proto::IPCIDR: return Kind::IpCidr;
    case proto::DNS:
    case proto::DNS4:
    case proto::DNS6:
    case proto::DNSADDR:
    case proto::SNI: return Kind::Name;
    case proto::P2P: return Kind::PeerId;
    case proto::CERTHASH: return Kind::CertHash;
    case proto::UNIX: return Kind::UnixPath;
    case proto::MEMORY: return Kind::Memory;
    // A protocol that takes a value needs a case above; falling through to None makes fromText
    // fail and check refuse any non-empty value.
    default: return Kind::None;
  }
}

enum class Decimal { Ok, NotANumber, TooLarge };

// Unsigned decimal digits only: no sign, no spaces, and no leading zeros
// (js-libp2p refuses "080", and one number gets one text form).
Decimal parseDecimal(std::string_view text, uint64_t max, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return Decimal::NotANumber;
  uint64_t v = 0;
  // Remembered instead of returned at once, so a bad character later still wins: "99999x" is not a
  // number, rather than too large.
  bool tooLarge = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Decimal::NotANumber;
    unsigned d = unsigned(c - '0');
    // Tests before multiplying, so v cannot overflow. With max 65535 and v = 6553, digit 5 gives a
    // limit of 6553 and passes, while digit 6 gives 6552 and is too large. `max` must be at least
    // 9, or max - d could wrap around.
    if (v > (max - d) / 10) tooLarge = true;
    if (!tooLarge) v = v * 10 + d;
  }
  if (tooLarge) return Decimal::TooLarge;
  // `out` is written only on success.
  out = v;
  return Decimal::Ok;
}

// DNS names, SNI names, IPv6 zones and memory addresses: any bytes but '/',
// which would end the value in the text form.
Status checkName(BytesView value, std::string_view what) {
  if (value.empty()) return fail("empty " + std::string(what));
  if (std::find(value.begin(), value.end(), uint8_t('/')) != value.end()) {
    return fail(std::string(what) + " contains /");
  }
  return {};
}

std::string_view nameOf(Kind k) {
  switch (k) {
    case Kind::Ip6Zone: return "IPv6 zone";
    case Kind::Memory: return "memory address";
    // Covers the dns family and sni, the other kind that checkName is used for.
    default: return "domain name";
  }
}

// Only absolute paths: a relative one has no text form that tells it from
// an absolute one.
Status checkUnixPath(BytesView value) {
  if (value.empty() || value.front() != '/') return fail("unix path must be absolute");
  return {};
}

}  // namespace

Result<Bytes> fromText(const ProtocolInfo& p, std::string_view text) {
  switch (kindOf(p.code)) {
    // Leaves the switch for the error at the end, even when the text is empty; callers handle
    // protocols without a value themselves.
    case Kind::None: break;
    case Kind::Ip4: {
      auto ip = parseIp4(text);
      if (!ip) return fail("invalid IPv4 address");
      return Bytes(ip->begin(), ip->end());
    }
    case Kind::Ip6: {
      auto ip = parseIp6(text);
      if (!ip) return fail("invalid IPv6 address");
      return Bytes(ip->begin(), ip->end());
    }
    case Kind::Port: {
      uint64_t port = 0;
      switch (parseDecimal(text, 65535, port)) {
        case Decimal::Ok: break;
        case Decimal::NotANumber: return fail("failed to parse port");
        case Decimal::TooLarge: return fail("port greater than 65535");
      }
      // High byte first: port 443 is stored as 01 BB.
      return Bytes{uint8_t(port >> 8), uint8_t(port)};
    }
    case Kind::IpCidr: {
      uint64_t mask = 0;
      // The mask fills one byte, hence the limit of 255. Both kinds of failure give the same
      // message.
      if (parseDecimal(text, 255, mask) != Decimal::Ok) return fail("invalid CIDR mask (want 0 to 255)");
      return Bytes{uint8_t(mask)};
    }
    case Kind::Ip6Zone:
    case Kind::Name:
    case Kind::Memory: {
      P2P_TRY_STATUS(checkName(asBytes(text), nameOf(kindOf(p.code))));
      return toBytes(text);
    }
    case Kind::PeerId: {
      auto id = PeerId::parse(text);
      if (!id) return id.error();
      // Stores the ID's binary form, so the spelling used in the text is not kept.
      return id->bytes();
    }
    case Kind::CertHash: {
      // The input may use any base multibaseDecode accepts, but only the decoded bytes are stored
      // and toText prints base64url. The text can therefore change on a round trip while the value
      // does not.
      auto mh = multibaseDecode(text);
      if (!mh) return mh.error().wrap("invalid certhash");
      auto view = multihash::decode(*mh);
      if (!view) return view.error().wrap("invalid certhash");
      return std::move(*mh);
    }
    case Kind::UnixPath: {
      P2P_TRY_STATUS(checkUnixPath(asBytes(text)));
      return toBytes(text);
    }
  }
  return fail("protocol takes no value");
}

Status check(const ProtocolInfo& p, BytesView value) {
  switch (kindOf(p.code)) {
    // This runs for flag-like protocols such as tls, where an empty value is the valid one.
    case Kind::None:
      if (!value.empty()) return fail("protocol takes no value");
      return {};
    // Fixed sizes are enforced by the framing; every bit pattern is valid.
    case Kind::Ip4:
    case Kind::Ip6:
    case Kind::Port:
    case Kind::IpCidr: return {};
    case Kind::Ip6Zone:
    case Kind::Name:
    case Kind::Memory: return checkName(value, nameOf(kindOf(p.code)));
    case Kind::PeerId: {
      auto id = PeerId::fromBytes(value);
      if (!id) return id.error();
      return {};
    }
    case Kind::CertHash: {
      // Decoded just to test that it is well formed; the caller keeps the original bytes.
      auto view = multihash::decode(value);
      if (!view) return view.error().wrap("invalid certhash");
      return {};
    }
    case Kind::UnixPath: return checkUnixPath(value);
  }
  return {};
}

std::string toText(const ProtocolInfo& p, BytesView value) {
  switch (kindOf(p.code)) {
    case Kind::None: return {};
    case Kind::Ip4: {
      // Starts at zero and copies no more than the array holds, so a hand-made value of the wrong
      // size is padded or cut instead of being read out of bounds.
      Ip4Bytes ip{};
      std::memcpy(ip.data(), value.data(), std::min(value.size(), ip.size()));
      return formatIp4(ip);
    }
    case Kind::Ip6: {
      Ip6Bytes ip{};
      std::memcpy(ip.data(), value.data(), std::min(value.size(), ip.size()));
      return formatIp6(ip);
    }
    // Joins the bytes high first, so 01 BB prints as 443. A value of another size gives empty
    // text.
    case Kind::Port: return value.size() == 2 ? std::to_string(value[0] << 8 | value[1]) : std::string();
    case Kind::IpCidr: return value.size() == 1 ? std::to_string(value[0]) : std::string();
    case Kind::PeerId: return base58btcEncode(value);
    case Kind::CertHash: return multibaseEncode(Multibase::Base64Url, value);
    case Kind::Ip6Zone:
    case Kind::Name:
    case Kind::UnixPath:
    // The bytes are returned unescaped. For unix paths, Multiaddr::toString chooses the spelling
    // itself and does not come through here; Component::valueText does.
    case Kind::Memory: return std::string(asText(value));
  }
  return {};
}

}  // namespace p2p::multiaddr_value
