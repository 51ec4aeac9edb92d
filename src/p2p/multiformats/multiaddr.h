#pragma once
// Multiaddresses in binary and text form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p {

// Protocol codes used by name in the code base.
namespace proto {
inline constexpr uint32_t IP4 = 4, TCP = 6, DNS = 53, DNS4 = 54, DNS6 = 55, DNSADDR = 56,
                          UDP = 273, IP6 = 41, IP6ZONE = 42, IPCIDR = 43, P2P = 421,
                          P2P_CIRCUIT = 290, QUIC = 460, QUIC_V1 = 461, WEBTRANSPORT = 465,
                          CERTHASH = 466, WS = 477, WSS = 478, TLS = 448, SNI = 449, NOISE = 454,
                          HTTP = 480, WEBRTC_DIRECT = 280, WEBRTC = 281, UNIX = 400, MEMORY = 777;
}

struct ProtocolInfo {
  uint32_t code;
  std::string_view name;
  // Value size in bits: 0 = no value, -1 = varint length-prefixed value.
  int sizeBits;
  bool isPath;  // the value runs to the end of the text form (unix)
};

// nullptr for protocols this node does not know. "ipfs" is another name of
// p2p (the protocol's name stays "p2p").
const ProtocolInfo* protocolByName(std::string_view name);
const ProtocolInfo* protocolByCode(uint64_t code);

// Limits on outside input. Binary addresses longer than this are refused;
// the text limit is one no address of that binary size can exceed (the
// text of a component is at most seven times its binary size).
//
// Text is read and printed as Go nodes do (a unix path may be the rest of
// the text), and also read as js-libp2p writes it ("/unix/%2Ftmp%2Fa.sock").
inline constexpr size_t kMaxMultiaddrBytes = 4096;
inline constexpr size_t kMaxMultiaddrText = 8 * kMaxMultiaddrBytes;

struct Component {
  const ProtocolInfo* protocol = nullptr;
  Bytes value;  // the binary value, without its length prefix

  // A checked component from its binary value or its text value ("80" for
  // tcp, "" for protocols without a value); errors name the reason.
  static Result<Component> make(uint32_t code, BytesView value);
  static Result<Component> fromText(uint32_t code, std::string_view valueText);

  uint32_t code() const { return protocol->code; }
  std::string_view name() const { return protocol->name; }
  // The value in text form (canonical: compressed IPv6, base58btc peer IDs).
  std::string valueText() const;
  friend bool operator==(const Component& a, const Component& b) {
    return a.protocol == b.protocol && a.value == b.value;
  }
};

class Multiaddr {
 public:
  Multiaddr() = default;  // the empty multiaddress

  // Text form. Error texts are the node's own, e.g.
  //   failed to parse multiaddr "x": must begin with /
  static Result<Multiaddr> parse(std::string_view text);
  // Checks every value and refuses unknown protocols, truncation, trailing
  // bytes and the empty address.
  static Result<Multiaddr> fromBytes(BytesView bytes);
  // Trusts its components (make them with Component::make / fromText);
  // components without a protocol are skipped.
  static Multiaddr fromComponents(const std::vector<Component>& parts);

  bool empty() const { return bytes_.empty(); }
  const Bytes& bytes() const { return bytes_; }
  std::string toString() const;
  std::vector<Component> components() const;

  // Everything but the first / last component, and that component (if any).
  std::pair<std::optional<Component>, Multiaddr> splitFirst() const;
  std::pair<Multiaddr, std::optional<Component>> splitLast() const;
  Multiaddr encapsulate(const Multiaddr& inner) const;
  Multiaddr encapsulate(const Component& c) const;
  // Removes the last occurrence of `outer` and everything after it; returns
  // the address unchanged when `outer` does not occur.
  Multiaddr decapsulate(const Multiaddr& outer) const;
  // The first component with the given code, if any.
  std::optional<Component> first(uint32_t code) const;
  bool has(uint32_t code) const { return first(code).has_value(); }
  // The peer ID of the last /p2p component, if the address ends in one.
  std::optional<PeerId> peerId() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend auto operator<=>(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit Multiaddr(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

}  // namespace p2p

template <>
struct std::hash<p2p::Multiaddr> {
  size_t operator()(const p2p::Multiaddr& m) const noexcept {
    return std::hash<std::string_view>{}(p2p::asText(m.bytes()));
  }
};
