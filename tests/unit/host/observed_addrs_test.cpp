// Our own addresses: confirmation of what peers observe, and listen
// addresses on an unspecified IP expanded to the interface addresses.
#include <algorithm>

#include "host_fixture.h"
#include "p2p/host/addrs/addr_manager.h"
#include "p2p/host/addrs/interface_source.h"
#include "p2p/host/addrs/observed_source.h"
#include "p2p/host/basic/interface_addrs.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

bool has(const std::vector<Multiaddr>& list, const Multiaddr& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// An observer of its own from a network of its own (the n-th IPv4 address).
addrs::Observer from(uint32_t n, PeerId peer = randomPeerId()) {
  return {std::move(peer), Bytes{4, 198, 18, uint8_t(n >> 8), uint8_t(n)}};
}

}  // namespace

TEST(ObservedAddrs, ConfirmedByDistinctPeersFromDistinctNetworksOnly) {
  const auto nat = ma("/ip4/203.0.113.7/tcp/4001"), other = ma("/ip4/198.51.100.1/tcp/4001");
  const PeerId a = randomPeerId(), b = randomPeerId(), c = randomPeerId(), d = randomPeerId();
  const auto t0 = Clock::now();
  struct Seen {
    Multiaddr addr;
    addrs::Observer by;
  };
  struct Case {
    const char* name;
    std::vector<Seen> seen;
    std::vector<bool> confirmingStep;  // what observe() answers, per step
    std::vector<Multiaddr> confirmed;
  };
  std::vector<Case> cases = {
      {"one peer", {{nat, from(1, a)}}, {false}, {}},
      {"one peer, many times", {{nat, from(1, a)}, {nat, from(1, a)}, {nat, from(1, a)}}, {false, false, false}, {}},
      {"two peers, two networks", {{nat, from(1, a)}, {nat, from(2, b)}}, {false, true}, {nat}},
      {"two peers, one network", {{nat, from(1, a)}, {nat, from(1, b)}}, {false, false}, {}},
      {"four peers, one network",
       {{nat, from(1, a)}, {nat, from(1, b)}, {nat, from(1, c)}, {nat, from(1, d)}},
       {false, false, false, false},
       {}},
      {"one peer from two networks", {{nat, from(1, a)}, {nat, from(2, a)}}, {false, false}, {}},
      {"one network's crowd, then a peer elsewhere",
       {{nat, from(1, a)}, {nat, from(1, b)}, {nat, from(1, c)}, {nat, from(2, d)}},
       {false, false, false, true},
       {nat}},
      {"a peer that moved, then another peer",
       {{nat, from(1, a)}, {nat, from(2, a)}, {nat, from(1, b)}},
       {false, false, true},
       {nat}},
      {"confirmed once only",
       {{nat, from(1, a)}, {nat, from(2, b)}, {nat, from(3, c)}, {nat, from(1, a)}},
       {false, true, false, false},
       {nat}},
      {"two networks, two addresses", {{nat, from(1, a)}, {other, from(2, b)}}, {false, false}, {}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    addrs::ObservedSource obs({});
    std::vector<bool> steps;
    for (auto& s : k.seen) steps.push_back(obs.observeMapped(s.addr, s.by, t0));
    EXPECT_EQ(steps, k.confirmingStep);
    EXPECT_EQ(obs.addrs(t0), k.confirmed);
  }
}

// The network an observation counts for comes from the connection's
// remote address.
TEST(ObservedAddrs, ObserverNetworkOfARemoteAddress) {
  struct Case {
    const char* remote;
    std::optional<Bytes> network;
  };
  const Case cases[] = {
      {"/ip4/198.51.100.7/tcp/4001", Bytes{4, 198, 51, 100, 7}},
      {"/ip4/198.51.100.7/udp/4001/quic-v1", Bytes{4, 198, 51, 100, 7}},
      {"/ip4/127.0.0.2/tcp/1", Bytes{4, 127, 0, 0, 2}},
      // Dual-stack sockets show IPv4 peers as mapped IPv6 addresses.
      {"/ip6/::ffff:198.51.100.7/tcp/4001", Bytes{4, 198, 51, 100, 7}},
      // Any two addresses of one /56 are one network.
      {"/ip6/2001:db8:aa:bb01::1/tcp/4001", Bytes{6, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0xaa, 0xbb}},
      {"/ip6/2001:db8:aa:bbff:1234::9/tcp/4001", Bytes{6, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0xaa, 0xbb}},
      {"/ip6/2001:db8:aa:bc00::1/tcp/4001", Bytes{6, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0xaa, 0xbc}},
      {"/ip4/198.51.100.7/tcp/4001/p2p/12D3KooWSHtS2i3zRdx62EyynhHH5grsUd3CyDAspVCBH2wHyi3g/p2p-circuit", std::nullopt},
      {"/memory/a", std::nullopt},
      {"/dns4/example.org/tcp/1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(addrs::observerNetwork(ma(c.remote)), c.network);
  }
}

TEST(ObservedAddrs, ObservationsExpire) {
  const auto nat = ma("/ip4/203.0.113.7/tcp/4001");
  const auto a = from(1), b = from(2), c = from(3);
  const auto t0 = Clock::now(), late = t0 + addrs::ObservedSource::kLifetime + 1s;
  addrs::ObservedSource obs({});
  obs.observeMapped(nat, a, t0);
  obs.observeMapped(nat, b, t0);
  EXPECT_EQ(obs.addrs(t0 + addrs::ObservedSource::kLifetime), std::vector<Multiaddr>{nat});
  EXPECT_TRUE(obs.addrs(late).empty());
  // A stale observer does not count towards a new confirmation.
  EXPECT_FALSE(obs.observeMapped(nat, a, late));
  EXPECT_TRUE(obs.addrs(late).empty());
  EXPECT_TRUE(obs.observeMapped(nat, b, late));
  // Each observer's word lasts its own lifetime: one that keeps coming
  // back does not keep the other's alive.
  const auto later = late + addrs::ObservedSource::kLifetime / 2, latest = late + addrs::ObservedSource::kLifetime + 1s;
  obs.observeMapped(nat, a, later);
  EXPECT_TRUE(obs.addrs(latest).empty());
  EXPECT_TRUE(obs.observeMapped(nat, c, latest));
}

TEST(ObservedAddrs, BoundedNumberOfAddresses) {
  const auto a = from(60000), b = from(60001);
  const auto t0 = Clock::now();
  addrs::ObservedSource obs({});
  auto nth = [](size_t i) {
    return ma("/ip4/198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/tcp/1");
  };
  // Each address from an observer of its own: the bound on all entries,
  // not the one per observer, is what fills up here.
  for (size_t i = 0; i < addrs::ObservedSource::kMaxEntries; ++i) obs.observeMapped(nth(i), from(uint32_t(i)), t0);
  const auto extra = nth(addrs::ObservedSource::kMaxEntries);
  EXPECT_FALSE(obs.observeMapped(extra, a, t0));
  EXPECT_FALSE(obs.observeMapped(extra, b, t0));
  EXPECT_EQ(obs.entryCount(), addrs::ObservedSource::kMaxEntries);
  EXPECT_TRUE(obs.addrs(t0).empty());
  // Room again once the old ones have expired.
  const auto later = t0 + addrs::ObservedSource::kLifetime + 1s;
  obs.observeMapped(extra, a, later);
  EXPECT_TRUE(obs.observeMapped(extra, b, later));
  EXPECT_EQ(obs.addrs(later), std::vector<Multiaddr>{extra});
}

// An observer reporting a new address on every connection fills only its
// own share of the table, whether it keeps its peer ID or takes a new one
// each time; others still get their addresses confirmed.
TEST(ObservedAddrs, FloodFromOneObserverStaysWithinItsShare) {
  struct Case {
    const char* name;
    std::function<addrs::Observer(int)> flooder;
  };
  const PeerId onePeer = randomPeerId();
  const Case cases[] = {
      {"one peer, one network", [&](int) { return from(1, onePeer); }},
      {"one peer, a network of its own each time", [&](int i) { return from(uint32_t(100 + i), onePeer); }},
      {"a new peer each time, one network", [](int) { return from(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::now();
    addrs::ObservedSource obs({});
    size_t taken = 0;
    for (int i = 0; i < 200; ++i) {
      obs.observeMapped(ma("/ip4/198.51.100." + std::to_string(i % 250) + "/tcp/1"), c.flooder(i), t0);
      taken = obs.entryCount();
    }
    EXPECT_EQ(taken, addrs::ObservedSource::kMaxPerObserver);
    // Its own earlier addresses still take another's word.
    const auto b = from(2), c2 = from(3);
    EXPECT_TRUE(obs.observeMapped(ma("/ip4/198.51.100.0/tcp/1"), b, t0));
    const auto nat = ma("/ip4/203.0.113.7/tcp/4001");
    EXPECT_FALSE(obs.observeMapped(nat, b, t0));
    EXPECT_TRUE(obs.observeMapped(nat, c2, t0));
    EXPECT_TRUE(has(obs.addrs(t0), nat));
    // A known address seen again by the flooder is no new claim.
    EXPECT_FALSE(obs.observeMapped(ma("/ip4/198.51.100.1/tcp/1"), c.flooder(1), t0));
    EXPECT_EQ(obs.entryCount(), addrs::ObservedSource::kMaxPerObserver + 1);
  }
}

// However many peer IDs one network brings, the address it reports waits
// for a second network, which still gets a say.
TEST(ObservedAddrs, ACrowdFromOneNetworkDoesNotCrowdOutOthers) {
  const auto nat = ma("/ip4/203.0.113.7/tcp/4001");
  const auto t0 = Clock::now();
  addrs::ObservedSource obs({});
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(obs.observeMapped(nat, from(1), t0));
  EXPECT_TRUE(obs.addrs(t0).empty());
  EXPECT_TRUE(obs.observeMapped(nat, from(2), t0));
  EXPECT_EQ(obs.addrs(t0), std::vector<Multiaddr>{nat});
}

// Observations over TCP and QUIC alike land on our listen port of the same
// transport and family; other shapes are not ours to advertise.
TEST(ObservedAddrs, MappedOntoTheListenPortOfTheirTransport) {
  const std::vector<Multiaddr> listen = {ma("/ip4/0.0.0.0/tcp/4001"), ma("/ip4/0.0.0.0/udp/4002/quic-v1"),
                                         ma("/ip6/::/tcp/4003")};
  struct Case {
    const char* observed;
    const char* mapped;  // empty: not mapped
  };
  const Case cases[] = {
      {"/ip4/203.0.113.7/tcp/55123", "/ip4/203.0.113.7/tcp/4001"},
      {"/ip4/203.0.113.7/udp/61000/quic-v1", "/ip4/203.0.113.7/udp/4002/quic-v1"},
      {"/ip6/2001:db8::7/tcp/50000", "/ip6/2001:db8::7/tcp/4003"},
      {"/ip6/2001:db8::7/udp/50000/quic-v1", ""},
      {"/ip4/203.0.113.7/tcp/1/ws", ""},
      {"/ip4/203.0.113.7/udp/1", ""},
      {"/dns4/example.org/tcp/1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observed);
    auto got = addrs::thinWaist(ma(c.observed), listen);
    if (*c.mapped) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, ma(c.mapped));
    } else {
      EXPECT_FALSE(got);
    }
  }
  // Two QUIC observers confirm a QUIC address.
  addrs::ObservedSource obs([&] { return listen; });
  const auto t0 = Clock::now();
  EXPECT_FALSE(obs.observe(ma("/ip4/203.0.113.7/udp/61000/quic-v1"), from(1), t0));
  EXPECT_TRUE(obs.observe(ma("/ip4/203.0.113.7/udp/62000/quic-v1"), from(2), t0));
  EXPECT_EQ(obs.addrs(t0), std::vector<Multiaddr>{ma("/ip4/203.0.113.7/udp/4002/quic-v1")});
}

// The manager joins its sources in order, each address once, and tells a
// change of the set exactly when there is one; with an injected clock and
// interface list.
TEST(AddrManager, JoinsSourcesAndTellsChanges) {
  auto t = Clock::now();
  addrs::AddrManager m([&] { return t; });
  std::vector<host::InterfaceIp> ips = {{false, Bytes{127, 0, 0, 1}}, {false, Bytes{10, 0, 0, 5}}};
  auto cache = std::make_shared<host::InterfaceIpCache>([&] { return ips; }, 1s);
  const std::vector<Multiaddr> listen = {ma("/ip4/0.0.0.0/tcp/4001")};
  m.addSource(std::make_shared<addrs::InterfaceSource>([&] { return listen; }, cache));
  auto observed = std::make_shared<addrs::ObservedSource>([&] { return listen; });
  m.addSource(observed);
  std::vector<Multiaddr> now;
  EXPECT_TRUE(m.changed(now));
  EXPECT_EQ(now, (std::vector<Multiaddr>{ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip4/10.0.0.5/tcp/4001")}));
  EXPECT_FALSE(m.changed(now));
  observed->observe(ma("/ip4/203.0.113.7/tcp/1"), from(1), t);
  EXPECT_FALSE(m.changed(now));  // one observer is not enough
  observed->observe(ma("/ip4/203.0.113.7/tcp/2"), from(2), t);
  EXPECT_TRUE(m.changed(now));
  EXPECT_EQ(now.back(), ma("/ip4/203.0.113.7/tcp/4001"));
  // An interface goes away: seen once the list is read again.
  ips.pop_back();
  EXPECT_FALSE(m.changed(now));
  t += 1s;
  EXPECT_TRUE(m.changed(now));
  EXPECT_EQ(now, (std::vector<Multiaddr>{ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip4/203.0.113.7/tcp/4001")}));
  // And the observation expires.
  t += addrs::ObservedSource::kLifetime + 1s;
  EXPECT_TRUE(m.changed(now));
  EXPECT_EQ(now, std::vector<Multiaddr>{ma("/ip4/127.0.0.1/tcp/4001")});
}

TEST(InterfaceAddrs, UnspecifiedListenAddressesExpand) {
  struct Case {
    const char* name;
    std::vector<Multiaddr> listen;
    std::vector<Multiaddr> mustHave;
    std::vector<Multiaddr> mustNotHave;
  };
  std::vector<Case> cases = {
      {"specific address unchanged", {ma("/ip4/127.0.0.1/tcp/4001")}, {ma("/ip4/127.0.0.1/tcp/4001")}, {}},
      {"ip4 any", {ma("/ip4/0.0.0.0/tcp/4001")}, {ma("/ip4/127.0.0.1/tcp/4001")},
       {ma("/ip4/0.0.0.0/tcp/4001"), ma("/ip6/::1/tcp/4001")}},
      {"ip6 any", {ma("/ip6/::/tcp/4001")}, {ma("/ip6/::1/tcp/4001")},
       {ma("/ip6/::/tcp/4001"), ma("/ip4/127.0.0.1/tcp/4001")}},
      {"names unchanged", {ma("/dns4/example.org/tcp/4001")}, {ma("/dns4/example.org/tcp/4001")}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = host::expandListenAddrs(c.listen);
    for (auto& a : c.mustHave) EXPECT_TRUE(has(out, a)) << a.toString();
    for (auto& a : c.mustNotHave) EXPECT_FALSE(has(out, a)) << a.toString();
    for (auto& a : out) EXPECT_EQ(std::count(out.begin(), out.end(), a), 1) << a.toString();
  }
  // A specific address and the unspecified one on the same port: listed once.
  auto both = host::expandListenAddrs({ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip4/0.0.0.0/tcp/4001")});
  EXPECT_EQ(std::count(both.begin(), both.end(), ma("/ip4/127.0.0.1/tcp/4001")), 1);
}

// A host listening on every interface advertises dialable addresses with
// the port it got, loopback among them, and can be reached there.
TEST(InterfaceAddrs, HostOnAnyAddressAdvertisesInterfaces) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](host::HostOptions& o) { o.listenAddrs = {ma("/ip4/0.0.0.0/tcp/0")}; });
  auto client = makeHostWith(io, [](auto&) {});
  ASSERT_TRUE(server && client);
  auto bound = server->listenAddrs();
  ASSERT_EQ(bound.size(), 1u);
  auto parts = bound[0].components();
  ASSERT_EQ(parts.size(), 2u);
  auto loopback = Multiaddr::fromComponents({*Component::fromText(proto::IP4, "127.0.0.1"), parts[1]});
  EXPECT_NE(parts[1].valueText(), "0");
  auto addrs = server->addrs();
  EXPECT_TRUE(has(addrs, loopback)) << loopback.toString();
  EXPECT_FALSE(has(addrs, bound[0]));
  PeerInfo viaLoopback{server->id(), {loopback}};
  runTest(io, [&]() -> Task<void> {
    auto st = co_await client->connect(Context::background().withTimeout(20s), viaLoopback);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    client->close();
    server->close();
  });
}

// The interface list is read once per age limit, whatever the number of
// callers in between; its generation moves only when a read finds a
// different list.
TEST(InterfaceAddrs, ListReadAgainOnlyOnceOld) {
  int reads = 0;
  uint8_t lastByte = 1;  // what the next read reports
  host::InterfaceIpCache cache(
      [&] {
        ++reads;
        return std::vector<host::InterfaceIp>{{false, Bytes{127, 0, 0, lastByte}}};
      },
      1s);
  const auto t0 = Clock::now();
  struct Step {
    Clock::duration at;
    uint8_t interfaceNow;
    int readsAfter;
    uint64_t generation;
    uint8_t seen;
  };
  const Step steps[] = {
      {0ms, 1, 1, 1, 1},    {10ms, 2, 1, 1, 1},   {999ms, 2, 1, 1, 1}, {-5ms, 2, 1, 1, 1},
      {1s, 2, 2, 2, 2},     {1500ms, 3, 2, 2, 2}, {2s, 3, 3, 3, 3},    {3s, 3, 4, 3, 3},
      {10s, 3, 5, 3, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count());
    lastByte = s.interfaceNow;
    auto got = cache.get(t0 + s.at);
    EXPECT_EQ(reads, s.readsAfter);
    EXPECT_EQ(got.generation, s.generation);
    ASSERT_TRUE(got.ips);
    ASSERT_EQ(got.ips->size(), 1u);
    EXPECT_EQ(got.ips->at(0).ip.back(), s.seen);
  }
}
