/*
 * Checks what can be done with an address once it is parsed: listing and rejoining components,
 * splitting at either end, adding and removing parts, and looking up protocols and peer IDs.
 * Addresses are written as text and turned into values by ma(), so most expectations compare two
 * parsed addresses. Component::make and Component::fromText are tried on their own, with raw bytes
 * and with text. The last test ties the protocol table's two lookups, by name and by code, to each
 * other.
 */
#include <gtest/gtest.h>

#include "p2p/multiformats/multiaddr.h"

using namespace p2p;

namespace {

// Two different peer IDs, so that a relayed address shows whether a lookup picked the first p2p
// component or the last.
constexpr const char* kRelay = "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv";
constexpr const char* kTarget = "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE";

// On bad text the failure is recorded and an empty address returned, so the calling test goes on
// and may report further mismatches caused by it.
Multiaddr ma(const std::string& text) {
  auto m = Multiaddr::parse(text);
  EXPECT_TRUE(m) << text << ": " << m.error().message;
  return m ? *m : Multiaddr();
}

}  // namespace

TEST(MultiaddrOps, ListsComponentsWithTheirValues) {
  std::string relayed = std::string("/ip6/::1/udp/4001/quic-v1/p2p/") + kRelay + "/p2p-circuit/p2p/" + kTarget;
  auto parts = ma(relayed).components();
  struct Want { uint32_t code; const char* name; std::string value; };
  const Want want[] = {
      {proto::IP6, "ip6", "::1"},       {proto::UDP, "udp", "4001"},  {proto::QUIC_V1, "quic-v1", ""},
      {proto::P2P, "p2p", kRelay},      {proto::P2P_CIRCUIT, "p2p-circuit", ""},
      {proto::P2P, "p2p", kTarget},
  };
  // Must hold before the loop, which indexes want by the position in parts.
  ASSERT_EQ(parts.size(), std::size(want));
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].code(), want[i].code) << i;
    EXPECT_EQ(parts[i].name(), want[i].name) << i;
    EXPECT_EQ(parts[i].valueText(), want[i].value) << i;
  }
  // Joining the listed components has to give back the same address, so no component may be lost
  // or reordered.
  EXPECT_EQ(Multiaddr::fromComponents(parts), ma(relayed));
  // The slash after "unix" belongs to the path, so the value starts with it.
  EXPECT_EQ(ma("/unix/run/a.sock").components().at(0).valueText(), "/run/a.sock");
}

TEST(MultiaddrOps, SplitsAtEitherEnd) {
  Multiaddr m = ma("/ip4/1.2.3.4/tcp/80/ws");
  // The pairs mirror the order in the address: splitFirst gives the component and then the rest,
  // splitLast the rest and then the component.
  auto [first, rest] = m.splitFirst();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code(), proto::IP4);
  EXPECT_EQ(rest, ma("/tcp/80/ws"));
  auto [init, last] = m.splitLast();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->code(), proto::WS);
  EXPECT_EQ(init, ma("/ip4/1.2.3.4/tcp/80"));

  Multiaddr one = ma("/tls");
  // Splitting a single component leaves an empty address on the other side, whichever end is used.
  EXPECT_TRUE(one.splitFirst().second.empty());
  EXPECT_TRUE(one.splitLast().first.empty());
  Multiaddr none;
  // With nothing to split, the component is absent rather than empty.
  EXPECT_FALSE(none.splitFirst().first);
  EXPECT_FALSE(none.splitLast().second);
  EXPECT_EQ(none.toString(), "");
  EXPECT_TRUE(none.components().empty());
}

TEST(MultiaddrOps, EncapsulatesAndDecapsulatesTheLastOccurrence) {
  Multiaddr base = ma("/ip4/1.2.3.4/tcp/80");
  EXPECT_EQ(base.encapsulate(ma("/ws/p2p-circuit")), ma("/ip4/1.2.3.4/tcp/80/ws/p2p-circuit"));
  // tls carries no value, so the only text it accepts is the empty one.
  auto tls = Component::fromText(proto::TLS, "");
  ASSERT_TRUE(tls);
  EXPECT_EQ(base.encapsulate(*tls), ma("/ip4/1.2.3.4/tcp/80/tls"));

  struct Case { std::string addr, outer, want; };
  const std::string relay = std::string("/p2p/") + kRelay;
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/80/ws", "/ws", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/tcp/80/ws", "/tcp/80", "/ip4/1.2.3.4"},
      {"/ip4/1.2.3.4/tcp/80/ws", "/ip4/1.2.3.4", ""},
      {"/ip4/1.2.3.4/tcp/80/ws", "/udp/80", "/ip4/1.2.3.4/tcp/80/ws"},
      {"/ip4/1.2.3.4/tcp/80/ws", "/tcp/81", "/ip4/1.2.3.4/tcp/80/ws"},
      {"/tls/ws/tls", "/tls", "/tls/ws"},
      {"/ip4/1.2.3.4/tcp/80" + relay + "/p2p-circuit" + relay, "/p2p-circuit", "/ip4/1.2.3.4/tcp/80" + relay},
      {"/ip4/1.2.3.4/tcp/80" + relay + "/p2p-circuit" + relay, relay, "/ip4/1.2.3.4/tcp/80" + relay + "/p2p-circuit"},
      // The match must fall on component boundaries: the bytes of /tcp/1030
      // (06 04 06) hold those of /tcp/1030's value followed by nothing that
      // forms /ip4 here, and a value that happens to contain the bytes of a
      // component does not count.
      {"/ip4/6.6.0.80/udp/1", "/tcp/80", "/ip4/6.6.0.80/udp/1"},
  };
  for (const auto& c : cases) {
    Multiaddr got = ma(c.addr).decapsulate(ma(c.outer));
    EXPECT_EQ(got.toString(), c.want) << c.addr << " - " << c.outer;
  }
  // An empty argument removes nothing, although it could be said to match anywhere.
  EXPECT_EQ(base.decapsulate(Multiaddr()), base);
}

TEST(MultiaddrOps, FindsComponentsAndTheTrailingPeerId) {
  Multiaddr relayed = ma(std::string("/ip4/1.2.3.4/tcp/80/p2p/") + kRelay + "/p2p-circuit/p2p/" + kTarget);
  auto firstPeer = relayed.first(proto::P2P);
  ASSERT_TRUE(firstPeer);
  // first() searches from the front and finds the relay, while peerId() below must give the target
  // at the end.
  EXPECT_EQ(firstPeer->valueText(), kRelay);
  EXPECT_TRUE(relayed.has(proto::P2P_CIRCUIT));
  EXPECT_FALSE(relayed.has(proto::UDP));
  auto id = relayed.peerId();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->toBase58(), kTarget);

  EXPECT_FALSE(ma("/ip4/1.2.3.4/tcp/80").peerId());
  // A relay followed by p2p-circuit names the hop and not the destination, so there is no peer ID
  // to return.
  EXPECT_FALSE(ma(std::string("/p2p/") + kRelay + "/p2p-circuit").peerId()) << "the peer ID must be last";
}

TEST(MultiaddrOps, MakesCheckedComponents) {
  struct Case { uint32_t code; Bytes value; bool ok; };
  // The value must have the length its protocol fixes: four bytes for ip4, two for tcp (1f 90 is
  // 8080), none for ws. Variable-length values are checked by content, and an unknown code is
  // refused even with an empty value.
  const Case cases[] = {
      {proto::IP4, {127, 0, 0, 1}, true},
      {proto::IP4, {127, 0, 0}, false},
      {proto::TCP, {0x1f, 0x90}, true},
      {proto::TCP, {0x1f}, false},
      {proto::DNS, toBytes("example.com"), true},
      {proto::DNS, toBytes("a/b"), false},
      {proto::WS, {}, true},
      {proto::WS, {1}, false},
      {12345, {}, false},
  };
  for (const auto& c : cases) {
    auto comp = Component::make(c.code, c.value);
    EXPECT_EQ(bool(comp), c.ok) << c.code << " " << toHex(c.value);
  }
  auto port = Component::fromText(proto::UDP, "4001");
  ASSERT_TRUE(port);
  // Ports are stored high byte first: 4001 = 15 * 256 + 161, hence 0f a1.
  EXPECT_EQ(toHex(port->value), "0fa1");
  auto bad = Component::fromText(proto::UDP, "x");
  ASSERT_FALSE(bad);
  // The same wording appears inside the longer messages of Multiaddr::parse, so a change here
  // shows up in the text tests too.
  EXPECT_EQ(bad.error().message, R"(invalid value "x" for protocol udp: failed to parse port)");
  EXPECT_FALSE(Component::fromText(proto::WS, "x"));
}

TEST(MultiaddrOps, KnowsProtocolsByNameAndCode) {
  for (const char* name : {"ip4", "ip6", "ip6zone", "ipcidr", "dns", "dns4", "dns6", "dnsaddr", "tcp", "udp", "quic",
                           "quic-v1", "webtransport", "certhash", "ws", "wss", "tls", "sni", "noise", "http", "p2p",
                           "p2p-circuit", "webrtc-direct", "webrtc", "unix", "memory"}) {
    const ProtocolInfo* p = protocolByName(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->name, name);
    // Compares pointers, so both lookups must return the same table entry and not an equal copy.
    EXPECT_EQ(protocolByCode(p->code), p) << name;
  }
  // The alias is kept out of the loop above because its entry carries the name p2p, which is also
  // what gets printed.
  EXPECT_EQ(protocolByName("ipfs"), protocolByName("p2p"));
  EXPECT_EQ(protocolByName(""), nullptr);
  EXPECT_EQ(protocolByCode(0), nullptr);
  // Marks the protocol whose value may run over slashes to the end of the text.
  EXPECT_TRUE(protocolByName("unix")->isPath);
}
