/*
 * Ranks addresses for dialling, lower being preferred, and gives the pause that goes with each.
 * Both results build on the leading IP component, after checks for transport and relay.
 */
#include "p2p/net/swarm/address_rank.h"

namespace p2p::swarm {
namespace {

int ipRankOf(const Multiaddr& a) {
  auto c = a.components();
  if (c.empty()) return 9;
  const auto& v = c[0].value;
  switch (c[0].code()) {
    case proto::IP4:
      if (v[0] == 127) return 0;
      // The mask accepts 172.16 to 172.31: 20 & 0xf0 is 16, but 32 & 0xf0 is 32.
      if (v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168)) return 1;
      return 2;
    case proto::IP6:
      return 3;
    default:
      return 4;
  }
}

}  // namespace

bool unsupportedTransport(const Multiaddr& a) {
  return a.has(proto::WEBTRANSPORT) || a.has(proto::CERTHASH) || a.has(proto::WEBRTC_DIRECT) ||
         a.has(proto::WEBRTC);
}

bool isQuic(const Multiaddr& a) { return a.has(proto::QUIC_V1) && !unsupportedTransport(a); }

int rankOf(const Multiaddr& a) {
  if (unsupportedTransport(a)) return 20;
  // Through a relay only when no direct address answers first: a relayed
  // connection is limited in time and bytes.
  if (a.has(proto::P2P_CIRCUIT)) return 15;
  // Adds at most 4, as the address has components here, so WebSocket stays below the relay's 15.
  if (a.has(proto::WS) || a.has(proto::WSS)) return 10 + ipRankOf(a);
  return ipRankOf(a);
}

std::chrono::milliseconds dialPauseAfter(const Multiaddr& a) {
  // Tested first because a relayed address can begin with a private IP, which would otherwise give
  // 50 ms.
  if (a.has(proto::P2P_CIRCUIT) || unsupportedTransport(a)) return std::chrono::milliseconds(250);
  switch (ipRankOf(a)) {
    case 0: return std::chrono::milliseconds(20);
    case 1: return std::chrono::milliseconds(50);
    default: return std::chrono::milliseconds(250);
  }
}

}  // namespace p2p::swarm
