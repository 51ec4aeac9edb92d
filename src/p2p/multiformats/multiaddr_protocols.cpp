// The multiaddr protocols this node knows, with their codes and value sizes.
#include "p2p/multiformats/multiaddr.h"

namespace p2p {
namespace {

constexpr int V = -1;  // varint length-prefixed value

// Components point at these entries and are compared by that pointer, so each code needs a single
// entry. Fixed sizes must be multiples of 8, because the codec divides them by 8 to get bytes.
constexpr ProtocolInfo kProtocols[] = {
    {proto::IP4, "ip4", 32, false},
    {proto::TCP, "tcp", 16, false},
    {proto::UDP, "udp", 16, false},
    {proto::IP6, "ip6", 128, false},
    {proto::IP6ZONE, "ip6zone", V, false},
    {proto::IPCIDR, "ipcidr", 8, false},
    {proto::DNS, "dns", V, false},
    {proto::DNS4, "dns4", V, false},
    {proto::DNS6, "dns6", V, false},
    {proto::DNSADDR, "dnsaddr", V, false},
    {proto::UNIX, "unix", V, true},
    {proto::P2P, "p2p", V, false},
    {proto::TLS, "tls", 0, false},
    {proto::SNI, "sni", V, false},
    {proto::NOISE, "noise", 0, false},
    {proto::QUIC, "quic", 0, false},
    {proto::QUIC_V1, "quic-v1", 0, false},
    {proto::WEBTRANSPORT, "webtransport", 0, false},
    {proto::CERTHASH, "certhash", V, false},
    {proto::HTTP, "http", 0, false},
    {proto::WS, "ws", 0, false},
    {proto::WSS, "wss", 0, false},
    {proto::WEBRTC_DIRECT, "webrtc-direct", 0, false},
    {proto::WEBRTC, "webrtc", 0, false},
    {proto::P2P_CIRCUIT, "p2p-circuit", 0, false},
    {proto::MEMORY, "memory", V, false},
};

}  // namespace

// The match is exact and case-sensitive. The alias is replaced before the search, so an address
// read with /ipfs/ is printed with /p2p/.
const ProtocolInfo* protocolByName(std::string_view name) {
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Takes 64 bits so that a code read from a varint is compared in full: one above the 32-bit range
// finds nothing instead of being cut down to a known code.
const ProtocolInfo* protocolByCode(uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

}  // namespace p2p
