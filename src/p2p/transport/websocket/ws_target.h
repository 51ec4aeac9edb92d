#pragma once
// What a WebSocket multiaddress asks for, taken apart without I/O:
//   <ip4|ip6|dns|dns4|dns6>/<host>/tcp/<port>/{ws | wss | tls/ws | tls/sni/<name>/ws}[/p2p/<id>]
// The HTTP Host header, the TLS server name and the name or address the
// certificate must carry all follow from it.
#include <cstdint>
#include <optional>
#include <string>

#include "p2p/base/result.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::websocket {

// The longest DNS name (RFC 1035), also the bound on /sni values.
inline constexpr size_t kMaxHostName = 253;

struct WsTarget {
  uint32_t hostProtocol = 0;  // proto::IP4, IP6, DNS, DNS4 or DNS6
  std::string host;           // IP literal (IPv6 without brackets) or DNS name
  uint16_t port = 0;
  bool secure = false;
  // The TLS server name: the /sni value, else the DNS name; none for an
  // IP literal (SNI never carries addresses).
  std::optional<std::string> serverName;
  // The suffix as written after /tcp/<port>: "/ws", "/wss", "/tls/ws" or
  // "/tls/sni/<name>/ws".
  Multiaddr suffix;

  // Whether `host` is an IP literal (also a DNS component that holds one).
  bool hostIsIp() const;
  // What the certificate must name: the server name, else the IP literal.
  const std::string& verifyName() const { return serverName ? *serverName : host; }
  // "Host" header of the upgrade request, as Node's HTTP client writes it:
  // the server name (or host, IPv6 in brackets), with ":<port>" unless the
  // port is the scheme's default (80 for ws, 443 for wss).
  std::string hostHeader() const;
};

// Checks the address and takes it apart; the error names what is wrong.
// DNS and SNI names are limited to letters, digits, '-', '_' and '.', so
// nothing a peer advertises can reach the HTTP request unchecked.
Result<WsTarget> parseTarget(const Multiaddr& addr);

}  // namespace p2p::websocket
