// Taking WebSocket addresses apart: which ones dial, and the Host header,
// TLS server name and certificate name each implies.
#include <gtest/gtest.h>

#include "p2p/transport/websocket/ws_target.h"
#include "p2p/transport/websocket/ws_transport.h"

using namespace p2p;
using namespace p2p::websocket;

namespace {

// A peer ID for the row that ends in /p2p/, where the expected suffix stays "/wss": a trailing
// peer ID is accepted but is no part of the suffix.
constexpr const char* kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// One address and what parsing it must give. The rows fill the fields by position, so a field
// added in the middle shifts the values after it.
struct Accepted {
  std::string addr;
  bool secure;
  std::string host;
  uint16_t port;
  // Empty for plain ws even when the host is a name, and for TLS to a bare IP address. An SNI
  // component fills it, otherwise a DNS host name does.
  std::optional<std::string> serverName;
  // The server name where there is one, otherwise the host. With /dns/a.example and /sni/b.example
  // it is b.example, while the connection still goes to a.example.
  std::string verifyName;
  std::string hostHeader;
  std::string suffix;
};

TEST(WsTarget, AcceptedAddresses) {
  const std::vector<Accepted> cases = {
      {"/ip4/127.0.0.1/tcp/4001/ws", false, "127.0.0.1", 4001, {}, "127.0.0.1", "127.0.0.1:4001", "/ws"},
      {"/ip4/127.0.0.1/tcp/80/ws", false, "127.0.0.1", 80, {}, "127.0.0.1", "127.0.0.1", "/ws"},
      {"/ip4/127.0.0.1/tcp/443/ws", false, "127.0.0.1", 443, {}, "127.0.0.1", "127.0.0.1:443", "/ws"},
      {"/ip6/::1/tcp/4001/ws", false, "::1", 4001, {}, "::1", "[::1]:4001", "/ws"},
      {"/dns/example.com/tcp/8080/ws", false, "example.com", 8080, {}, "example.com", "example.com:8080", "/ws"},
      {"/ip4/192.0.2.1/tcp/443/wss", true, "192.0.2.1", 443, {}, "192.0.2.1", "192.0.2.1", "/wss"},
      {"/ip6/2001:db8::1/tcp/4443/tls/ws", true, "2001:db8::1", 4443, {}, "2001:db8::1", "[2001:db8::1]:4443",
       "/tls/ws"},
      {"/dns4/relay.example.org/tcp/443/wss", true, "relay.example.org", 443, "relay.example.org",
       "relay.example.org", "relay.example.org", "/wss"},
      {"/dns6/relay.example.org/tcp/80/wss", true, "relay.example.org", 80, "relay.example.org",
       "relay.example.org", "relay.example.org:80", "/wss"},
      {"/ip4/192.0.2.1/tcp/4443/tls/sni/foo.example.com/ws", true, "192.0.2.1", 4443, "foo.example.com",
       "foo.example.com", "foo.example.com:4443", "/tls/sni/foo.example.com/ws"},
      // The SNI name wins over the DNS name for both TLS and the Host header.
      {"/dns/a.example/tcp/443/tls/sni/b.example/ws", true, "a.example", 443, "b.example", "b.example", "b.example",
       "/tls/sni/b.example/ws"},
      // A name component holding an address is checked as an address.
      {"/dns4/127.0.0.1/tcp/443/wss", true, "127.0.0.1", 443, {}, "127.0.0.1", "127.0.0.1", "/wss"},
      {std::string("/ip4/127.0.0.1/tcp/4001/wss/p2p/") + kPeer, true, "127.0.0.1", 4001, {}, "127.0.0.1",
       "127.0.0.1:4001", "/wss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto addr = Multiaddr::parse(c.addr);
    // ASSERT, because the next lines dereference the result; a failure here ends the test and
    // skips the remaining rows.
    ASSERT_TRUE(addr) << addr.error().message;
    EXPECT_TRUE(canDial(*addr));
    auto t = parseTarget(*addr);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->secure, c.secure);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->serverName, c.serverName);
    EXPECT_EQ(t->verifyName(), c.verifyName);
    EXPECT_EQ(t->hostHeader(), c.hostHeader);
    EXPECT_EQ(t->suffix.toString(), c.suffix);
  }
}

TEST(WsTarget, RefusedAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/ip4/127.0.0.1/tcp/4001", "too short"},
      {"/ip4/127.0.0.1/ws", "too short"},
      {"/ip4/127.0.0.1/udp/4001/ws", "no TCP port"},
      {"/ip4/127.0.0.1/tcp/4001/ws/ws", "must end in"},
      {"/ip4/127.0.0.1/tcp/4001/tls", "must end in"},
      {"/ip4/127.0.0.1/tcp/4001/sni/a.example/ws", "must end in"},
      {"/ip4/127.0.0.1/tcp/4001/tls/sni/a.example/wss", "must end in"},
      {"/ip4/127.0.0.1/tcp/4001/ws/p2p-circuit", "must end in"},
      {"/ip4/127.0.0.1/tcp/4001/wss/tls/ws", "must end in"},
      {"/ip4/127.0.0.1/tcp/4001/tls/sni/127.0.0.1/ws", "bad SNI name"},
      {"/ip4/127.0.0.1/tcp/4001/tls/sni/a..example/ws", "bad SNI name"},
      {"/dns4/-/tcp/80/ws/tcp/80", "must end in"},
      {"/dnsaddr/example.com/tcp/443/wss", "must start with"},
      {"/ip4/127.0.0.1/udp/1/quic-v1/webtransport", "no TCP port"},
      {"/unix/%2Ftmp%2Fx.sock/ws", "too short"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto addr = Multiaddr::parse(text);
    ASSERT_TRUE(addr) << addr.error().message;
    EXPECT_FALSE(canDial(*addr));
    auto t = parseTarget(*addr);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().message.find(why), std::string::npos) << t.error().message;
  }
}

// Names reach the HTTP request and the TLS library: only plain host-name
// characters pass, whatever bytes the address carries.
TEST(WsTarget, NamesWithOtherBytesAreRefused) {
  const std::vector<std::string> names = {
      "a.example\r\nX-Injected: 1", "a example", "a.example:80", "a@b", std::string(254, 'a'),
      std::string(64, 'a') + ".example", "", ".", "a.example\x01", "\xc3\xa9.example",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The same name is tried as the host to dial and as the SNI name, since each reaches the
    // request by its own path.
    for (uint32_t code : {proto::DNS, proto::SNI}) {
      // Built from raw bytes, as the text form could not carry a name that is empty or holds a
      // slash.
      auto c = Component::make(code, asBytes(name));
      if (!c) continue;  // the multiaddress itself refuses it
      std::vector<Component> parts;
      if (code == proto::DNS) {
        // Apart from the name both shapes are dialable, as the accepted rows show, so a refusal
        // can only be due to the name.
        parts = {*c, *Component::fromText(proto::TCP, "443"), *Component::fromText(proto::WSS, "")};
      } else {
        parts = {*Component::fromText(proto::IP4, "192.0.2.1"), *Component::fromText(proto::TCP, "443"),
                 *Component::fromText(proto::TLS, ""), *c, *Component::fromText(proto::WS, "")};
      }
      EXPECT_FALSE(canDial(Multiaddr::fromComponents(parts)));
    }
  }
  // The longest allowed name still dials.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(61, 'd');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253, with three labels at 63 characters; the list above
  // refuses a label of 64.
  ASSERT_EQ(longest.size(), kMaxHostName);
  EXPECT_TRUE(canDial(*Multiaddr::parse("/dns/" + longest + "/tcp/443/wss")));
}

}  // namespace
