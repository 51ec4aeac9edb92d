/*
 * Matches a multiaddress component by component: host, TCP port, then one of four WebSocket
 * endings. parseTarget stops at the first mismatch with an error that quotes the address, and
 * settles the server name last, once host and security are known. hostHeader later builds its text
 * from those stored fields.
 */
#include "p2p/transport/websocket/ws_target.h"

#include <vector>

#include "p2p/multiformats/ip_text.h"

namespace p2p::websocket {
namespace {

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostName) return false;
  size_t label = 0;
  for (char ch : name) {
    if (ch == '.') {
      if (label == 0) return false;  // empty label
      label = 0;
      continue;
    }
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_';
    // The count goes up before the comparison: a 63-character label passes and the 64th character
    // fails.
    if (!ok || ++label > 63) return false;
  }
  return true;
}

bool isIpLiteral(std::string_view text) { return parseIp4(text) || parseIp6(text); }

Fail bad(const Multiaddr& addr, std::string_view why) {
  return fail("not a WebSocket address " + addr.toString() + ": " + std::string(why));
}

}  // namespace

bool WsTarget::hostIsIp() const { return isIpLiteral(host); }

std::string WsTarget::hostHeader() const {
  std::string out;
  if (serverName) {
    // A checked name cannot contain a colon, so a colon in the host means IPv6: "::1" on port 8080
    // becomes "[::1]:8080".
    out = *serverName;
  } else if (host.find(':') != std::string::npos) {
    out = "[" + host + "]";
  } else {
    out = host;
  }
  if (port != (secure ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

Result<WsTarget> parseTarget(const Multiaddr& addr) {
  auto parts = addr.components();
  // Dropping the peer id here also keeps it out of the suffix stored below.
  if (!parts.empty() && parts.back().code() == proto::P2P) parts.pop_back();
  if (parts.size() < 3) return bad(addr, "too short");

  WsTarget t;
  t.hostProtocol = parts[0].code();
  switch (t.hostProtocol) {
    case proto::IP4:
    case proto::IP6:
      t.host = parts[0].valueText();
      break;
    case proto::DNS:
    case proto::DNS4:
    case proto::DNS6:
      t.host = std::string(asText(parts[0].value));
      if (!validName(t.host) && !isIpLiteral(t.host)) return bad(addr, "bad DNS name");
      break;
    default:
      return bad(addr, "it must start with ip4, ip6, dns, dns4 or dns6");
  }
  if (parts[1].code() != proto::TCP) return bad(addr, "no TCP port");
  // The port is two bytes, high byte first: 0x01 0xbb gives 1 * 256 + 187 = 443.
  t.port = uint16_t(parts[1].value[0] << 8 | parts[1].value[1]);

  std::vector<Component> rest(parts.begin() + 2, parts.end());
  auto codeAt = [&](size_t i) { return i < rest.size() ? rest[i].code() : 0; };
  if (rest.size() == 1 && codeAt(0) == proto::WS) {
    t.secure = false;
  } else if (rest.size() == 1 && codeAt(0) == proto::WSS) {
    t.secure = true;
  } else if (rest.size() == 2 && codeAt(0) == proto::TLS && codeAt(1) == proto::WS) {
    t.secure = true;
  } else if (rest.size() == 3 && codeAt(0) == proto::TLS && codeAt(1) == proto::SNI && codeAt(2) == proto::WS) {
    t.secure = true;
    std::string sni(asText(rest[1].value));
    if (!validName(sni) || isIpLiteral(sni)) return bad(addr, "bad SNI name");
    t.serverName = std::move(sni);
  } else {
    return bad(addr, "it must end in /ws, /wss, /tls/ws or /tls/sni/<name>/ws");
  }
  // A DNS component may hold an IP literal; it is then verified as one.
  if (t.secure && !t.serverName && !t.hostIsIp()) t.serverName = t.host;
  t.suffix = Multiaddr::fromComponents(rest);
  return t;
}

}  // namespace p2p::websocket
