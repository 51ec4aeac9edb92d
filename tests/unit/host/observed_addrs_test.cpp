// Our own addresses: confirmation of what peers observe, and listen
// addresses on an unspecified IP expanded to the interface addresses.
#include <algorithm>

#include "host_fixture.h"
#include "p2p/host/basic/observed_addrs.h"
#include "p2p/host/basic/interface_addrs.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

bool has(const std::vector<Multiaddr>& list, const Multiaddr& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

TEST(ObservedAddrs, ConfirmedByDistinctPeersOnly) {
  const auto nat = ma("/ip4/203.0.113.7/tcp/4001"), other = ma("/ip4/198.51.100.1/tcp/4001");
  const PeerId a = randomPeerId(), b = randomPeerId(), c = randomPeerId();
  const auto t0 = Clock::now();
  struct Seen {
    Multiaddr addr;
    PeerId by;
  };
  struct Case {
    const char* name;
    std::vector<Seen> seen;
    std::vector<bool> confirmingStep;  // what observe() answers, per step
    std::vector<Multiaddr> confirmed;
  };
  std::vector<Case> cases = {
      {"one peer", {{nat, a}}, {false}, {}},
      {"one peer, many times", {{nat, a}, {nat, a}, {nat, a}}, {false, false, false}, {}},
      {"two peers", {{nat, a}, {nat, b}}, {false, true}, {nat}},
      {"confirmed once only", {{nat, a}, {nat, b}, {nat, c}, {nat, a}}, {false, true, false, false}, {nat}},
      {"two peers, two addresses", {{nat, a}, {other, b}}, {false, false}, {}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    host::ObservedAddrs obs;
    std::vector<bool> steps;
    for (auto& s : k.seen) steps.push_back(obs.observe(s.addr, s.by, t0));
    EXPECT_EQ(steps, k.confirmingStep);
    EXPECT_EQ(obs.confirmed(t0), k.confirmed);
  }
}

TEST(ObservedAddrs, ObservationsExpire) {
  const auto nat = ma("/ip4/203.0.113.7/tcp/4001");
  const PeerId a = randomPeerId(), b = randomPeerId();
  const auto t0 = Clock::now(), late = t0 + host::ObservedAddrs::kLifetime + 1s;
  host::ObservedAddrs obs;
  obs.observe(nat, a, t0);
  obs.observe(nat, b, t0);
  EXPECT_EQ(obs.confirmed(t0 + host::ObservedAddrs::kLifetime), std::vector<Multiaddr>{nat});
  EXPECT_TRUE(obs.confirmed(late).empty());
  // A stale observer does not count towards a new confirmation.
  EXPECT_FALSE(obs.observe(nat, a, late));
  EXPECT_TRUE(obs.confirmed(late).empty());
  EXPECT_TRUE(obs.observe(nat, b, late));
}

TEST(ObservedAddrs, BoundedNumberOfAddresses) {
  const PeerId a = randomPeerId(), b = randomPeerId();
  const auto t0 = Clock::now();
  host::ObservedAddrs obs;
  auto nth = [](size_t i) {
    return ma("/ip4/198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/tcp/1");
  };
  for (size_t i = 0; i < host::ObservedAddrs::kMaxEntries; ++i) obs.observe(nth(i), a, t0);
  const auto extra = nth(host::ObservedAddrs::kMaxEntries);
  EXPECT_FALSE(obs.observe(extra, a, t0));
  EXPECT_FALSE(obs.observe(extra, b, t0));
  EXPECT_EQ(obs.entries.size(), host::ObservedAddrs::kMaxEntries);
  EXPECT_TRUE(obs.confirmed(t0).empty());
  // Room again once the old ones have expired.
  const auto later = t0 + host::ObservedAddrs::kLifetime + 1s;
  obs.observe(extra, a, later);
  EXPECT_TRUE(obs.observe(extra, b, later));
  EXPECT_EQ(obs.confirmed(later), std::vector<Multiaddr>{extra});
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
