// The DHT as a service of real hosts on loopback: who enters whose routing
// table, the modes, provider records found over the network, and what the
// service does with hostile peers on both sides of a request.
#include "p2p/protocols/kad/dht.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "../host/host_fixture.h"
#include "p2p/core/events.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/host/eventbus/event_bus.h"
#include "p2p/multiformats/multihash.h"
#include "p2p/protocols/kad/kad_stream.h"
#include "p2p/protocols/kad/rendezvous_key.h"

using namespace p2p;
using namespace p2p::kad;
using namespace std::chrono_literals;
using p2p::testing::eventually;
using p2p::testing::infoOf;
using p2p::testing::makeHostWith;
using p2p::testing::runTest;
using p2p::testing::sleepFor;

namespace {

struct Node {
  std::shared_ptr<host::Host> host;
  std::shared_ptr<Dht> dht;
  bool has(const Node& other) const {
    auto peers = dht->routingTablePeers();
    return std::find(peers.begin(), peers.end(), other.host->id()) != peers.end();
  }
  bool announces() const {
    auto p = host->protocols();
    return std::find(p.begin(), p.end(), kProtocolId) != p.end();
  }
};

// ASSERT for coroutines, which cannot `return`.
#define CO_ASSERT(cond)                               \
  if (!(cond)) {                                      \
    ADD_FAILURE() << "assertion failed: " << #cond;   \
    co_return;                                        \
  }

Bytes keyFor(const std::string& text) { return multihash::sha2_256(asBytes(text)); }

class DhtService : public ::testing::Test {
 protected:
  Node node(Mode mode, std::vector<PeerInfo> seeds = {}) {
    Node n;
    n.host = makeHostWith(io, [](auto&) {});
    DhtOptions o;
    o.mode = mode;
    o.bootstrapPeers = std::move(seeds);
    o.lookup.requestTimeout = 3s;
    n.dht = Dht::start(n.host, std::move(o));
    EXPECT_TRUE(n.dht->bootstrap());
    hosts_.push_back(n.host);
    return n;
  }
  // A host that is no DHT of ours: it answers `protocol` with a handler of
  // the test's own.
  std::shared_ptr<host::Host> rawHost(const std::string& protocol, host::StreamHandler h) {
    auto r = makeHostWith(io, [](auto&) {});
    r->setStreamHandler(protocol, std::move(h));
    hosts_.push_back(r);
    return r;
  }

  void TearDown() override {
    for (auto& h : hosts_) h->close();
  }

  boost::asio::io_context io;
  std::vector<std::shared_ptr<host::Host>> hosts_;
};

// Servers bootstrapped from one seed find each other through it; a client
// asks but never enters anyone's table and never announces the protocol.
TEST_F(DhtService, ServersMeetThroughOneSeedAndClientsStayOut) {
  runTest(io, [&]() -> Task<void> {
    auto seed = node(Mode::Server);
    auto a = node(Mode::Server, {infoOf(*seed.host)});
    auto b = node(Mode::Server, {infoOf(*seed.host)});
    auto c = node(Mode::Client, {infoOf(*seed.host)});
    EXPECT_TRUE(co_await eventually([&] { return seed.has(a) && seed.has(b) && a.has(seed) && b.has(seed); }));
    // The seed's refresh after the top-up, or a lookup, tells a of b.
    auto found = co_await a.dht->closestPeers(Context::background().withTimeout(10s), b.host->id().bytes());
    CO_ASSERT(found);
    CO_ASSERT(!found->empty());
    EXPECT_EQ(found->front().id, b.host->id());
    EXPECT_TRUE(a.has(b));

    EXPECT_TRUE(co_await eventually([&] { return c.has(seed); }));
    EXPECT_FALSE(c.announces());
    EXPECT_FALSE(c.dht->serving());
    EXPECT_TRUE(seed.announces());
    co_await sleepFor(300ms);
    for (auto* n : {&seed, &a, &b}) EXPECT_FALSE(n->has(c));
  });
}

// What one node provides, another finds through the network, with the
// provider's addresses, one by one and no more than asked for.
TEST_F(DhtService, ProvidersAreFoundThroughTheNetwork) {
  runTest(io, [&]() -> Task<void> {
    auto seed = node(Mode::Server);
    auto a = node(Mode::Client, {infoOf(*seed.host)});
    auto b = node(Mode::Client, {infoOf(*seed.host)});
    auto c = node(Mode::Client, {infoOf(*seed.host)});
    EXPECT_TRUE(co_await eventually([&] { return a.has(seed) && b.has(seed) && c.has(seed); }));
    auto key = rendezvousKey("a namespace").multihash();
    EXPECT_TRUE(co_await a.dht->provide(Context::background().withTimeout(10s), key));
    EXPECT_TRUE(co_await b.dht->provide(Context::background().withTimeout(10s), key));

    auto feed = co_await c.dht->findProviders(Context::background().withTimeout(10s), key, 16);
    CO_ASSERT(feed);
    std::vector<PeerInfo> got;
    while (auto p = co_await (*feed)->next()) got.push_back(*p);
    CO_ASSERT(got.size() == 2u);
    for (auto& p : got) {
      auto& provider = p.id == a.host->id() ? a : b;
      EXPECT_EQ(p.id, provider.host->id());
      EXPECT_EQ(p.addrs, provider.host->addrs());
    }

    auto one = co_await c.dht->findProviders(Context::background().withTimeout(10s), key, 1);
    CO_ASSERT(one);
    EXPECT_TRUE(co_await (*one)->next());
    EXPECT_FALSE(co_await (*one)->next());

    // Nothing provided under another key.
    auto none = co_await c.dht->findProviders(Context::background().withTimeout(10s), keyFor("other"), 16);
    CO_ASSERT(none);
    EXPECT_FALSE(co_await (*none)->next());
  });
}

// With no seeds and nobody connecting, there is nobody to ask.
TEST_F(DhtService, WithoutSeedsTheTableStaysEmptyAndLookupsCannotStart) {
  runTest(io, [&]() -> Task<void> {
    auto lone = node(Mode::Server);
    co_await sleepFor(200ms);
    EXPECT_EQ(lone.dht->routingTableSize(), 0u);
    auto feed = co_await lone.dht->findProviders(Context::background().withTimeout(5s), keyFor("k"), 16);
    CO_ASSERT(!feed);
    EXPECT_EQ(feed.error().id, kErrNoPeers);
    // A server that connects is probed and enters.
    auto other = node(Mode::Server, {infoOf(*lone.host)});
    EXPECT_TRUE(co_await eventually([&] { return lone.has(other); }));
  });
}

// A server that goes away fails the next request sent to it and leaves
// the table; one that turns client (its protocol removed) leaves at once.
TEST_F(DhtService, PeersThatStopAnsweringLeaveTheTable) {
  runTest(io, [&]() -> Task<void> {
    auto gone = node(Mode::Server);
    auto turned = node(Mode::Server);
    auto us = node(Mode::Client, {infoOf(*gone.host), infoOf(*turned.host)});
    EXPECT_TRUE(co_await eventually([&] { return us.has(gone) && us.has(turned); }));
    turned.dht->stop();
    EXPECT_TRUE(co_await eventually([&] { return !us.has(turned); }));
    gone.host->close();
    (void)co_await us.dht->closestPeers(Context::background().withTimeout(10s), keyFor("anything"));
    EXPECT_FALSE(us.has(gone));
  });
}

// A caller that dials the seeds itself asks the DHT not to at start; the
// DHT still takes a seed that the caller connected.
TEST_F(DhtService, SeedsLeftToTheCallerAtStartAreNotDialled) {
  runTest(io, [&]() -> Task<void> {
    auto seed = node(Mode::Server);
    Node n;
    n.host = makeHostWith(io, [](auto&) {});
    hosts_.push_back(n.host);
    DhtOptions o;
    o.mode = Mode::Client;
    o.bootstrapPeers = {infoOf(*seed.host)};
    o.dialSeedsAtStart = false;
    n.dht = Dht::start(n.host, o);
    EXPECT_TRUE(n.dht->bootstrap());
    co_await sleepFor(500ms);
    EXPECT_EQ(n.host->connectedness(seed.host->id()), host::Connectedness::NotConnected);
    EXPECT_TRUE(co_await n.host->connect(Context::background().withTimeout(10s), infoOf(*seed.host)));
    EXPECT_TRUE(co_await eventually([&] { return n.has(seed); }));
  });
}

// Automatic mode follows the host's reachability: a server while public,
// announced by identify push, so connected peers add and drop it.
TEST_F(DhtService, AutomaticModeServesOnlyWhilePublic) {
  runTest(io, [&]() -> Task<void> {
    auto watcher = node(Mode::Server);
    auto autoNode = node(Mode::Automatic, {infoOf(*watcher.host)});
    EXPECT_TRUE(co_await eventually([&] { return autoNode.has(watcher); }));
    EXPECT_FALSE(autoNode.dht->serving());
    EXPECT_FALSE(autoNode.announces());
    EXPECT_FALSE(watcher.has(autoNode));

    const struct {
      event::Reachability verdict;
      bool serving;
    } steps[] = {{event::Reachability::Public, true}, {event::Reachability::Unknown, false},
                 {event::Reachability::Public, true}, {event::Reachability::Private, false}};
    for (auto& step : steps) {
      autoNode.host->eventBus().emit(event::ReachabilityChanged{step.verdict});
      EXPECT_EQ(autoNode.dht->serving(), step.serving);
      EXPECT_EQ(autoNode.announces(), step.serving);
      EXPECT_TRUE(co_await eventually([&] { return watcher.has(autoNode) == step.serving; }))
          << "the watcher's table after the verdict " << int(step.verdict);
    }
  });
}

// A peer of another prefix may speak a perfect DHT on its own ID: it never
// enters our table, and its requests on its ID are refused.
TEST_F(DhtService, AForeignPrefixPeerNeverEntersTheTable) {
  runTest(io, [&]() -> Task<void> {
    auto us = node(Mode::Server);
    const std::string foreign = "/other-chain/kad/1.0.0";
    auto stranger = rawHost(foreign, [](std::shared_ptr<Stream> s) -> Task<void> {
      auto m = co_await readMessage(*s);
      if (!m) co_return s->reset();
      Message answer;
      answer.type = m->type;
      answer.key = m->key;
      (void)co_await writeMessage(*s, answer);
      (void)co_await s->close();
    });
    EXPECT_TRUE(co_await stranger->connect(Context::background().withTimeout(10s), infoOf(*us.host)));
    auto refused = co_await stranger->newStream(Context::background().withTimeout(10s), us.host->id(),
                                                host::only(foreign));
    bool answered = false;
    if (refused) {
      Message m;
      m.type = MessageType::FindNode;
      m.key = stranger->id().bytes();
      (void)co_await writeMessage(**refused, m);
      answered = bool(co_await readMessage(**refused));
    }
    EXPECT_FALSE(answered);
    co_await sleepFor(500ms);
    EXPECT_EQ(us.dht->routingTableSize(), 0u);
  });
}

// Hostile servers on our own protocol: an over-long answer, one naming us
// and more peers than any answer may carry (with garbage among their
// addresses), and one that never answers. The lookup ends, keeps none of
// them, and we never enter our own table.
TEST_F(DhtService, HostileAnswersEndInFailureOrABoundedResult) {
  enum class Kind { OverLong, Flood, Silent };
  for (Kind kind : {Kind::OverLong, Kind::Flood, Kind::Silent}) {
    SCOPED_TRACE(int(kind));
    io.restart();  // the previous round stopped the loop
    runTest(io, [&]() -> Task<void> {
      auto us = node(Mode::Client);
      PeerId self = us.host->id();
      auto liar = rawHost(std::string(kProtocolId), [kind, self](std::shared_ptr<Stream> s) -> Task<void> {
        auto m = co_await readMessage(*s);
        if (!m) co_return s->reset();
        if (kind == Kind::Silent) {
          co_await sleepFor(10s);
          co_return s->reset();
        }
        if (kind == Kind::OverLong) {
          // A length of 1 MiB, then a few bytes.
          Bytes frame{0x80, 0x80, 0x40, 1, 2, 3};
          (void)co_await writeAll(*s, frame);
          co_return s->reset();
        }
        // Well-formed protobuf by hand: our ID and thousands of others,
        // every other one with an address that does not parse.
        Message answer;
        answer.type = m->type;
        answer.key = m->key;
        answer.closerPeers.push_back(Peer{self, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}, {}});
        Bytes body = encode(answer);
        for (uint32_t i = 0; i < 1500; ++i) {
          Bytes peer;
          auto id = multihash::sha2_256(asBytes("flood " + std::to_string(i)));
          peer.push_back(0x0a);
          peer.push_back(uint8_t(id.size()));
          peer.insert(peer.end(), id.begin(), id.end());
          peer.push_back(0x12);
          peer.push_back(3);
          peer.insert(peer.end(), {uint8_t(i % 2 ? 0xff : 0x04), 0xff, 0xff});
          body.push_back(0x42);
          body.push_back(uint8_t(peer.size()));
          body.insert(body.end(), peer.begin(), peer.end());
        }
        Bytes frame;
        size_t n = body.size();
        while (n >= 0x80) {
          frame.push_back(uint8_t(n | 0x80));
          n >>= 7;
        }
        frame.push_back(uint8_t(n));
        frame.insert(frame.end(), body.begin(), body.end());
        (void)co_await writeAll(*s, frame);
        (void)co_await s->close();
      });
      EXPECT_TRUE(co_await us.host->connect(Context::background().withTimeout(10s), infoOf(*liar)));
      // The liar announced our protocol; the probe's outcome decides.
      co_await eventually([&] { return us.dht->routingTableSize() > 0; }, 5s);
      auto found = co_await us.dht->closestPeers(Context::background().withTimeout(8s), keyFor("target"));
      // Only the flood's liar answers well-formed: it is all the lookup has.
      if (kind == Kind::Flood) {
        CO_ASSERT(found);
        CO_ASSERT(!found->empty());
        EXPECT_EQ(found->front().id, liar->id());
      }
      if (found) {
        EXPECT_LE(found->size(), kBucketSize);
        for (auto& p : *found) EXPECT_NE(p.id, self);
      }
      auto peers = us.dht->routingTablePeers();
      EXPECT_EQ(std::count(peers.begin(), peers.end(), self), 0);
      if (kind != Kind::Flood) EXPECT_EQ(std::count(peers.begin(), peers.end(), liar->id()), 0);
      EXPECT_LE(peers.size(), 2 * kBucketSize);
    }, 90s);
  }
}

// A server that closes our connection under a request, as one trimming its
// connections does: the request goes through on a fresh connection, and
// the server keeps its place in the routing table (with few servers, losing
// it leaves the next lookups with no one to ask).
TEST_F(DhtService, ARequestOutlivesTheServerClosingItsConnection) {
  runTest(io, [&]() -> Task<void> {
    auto us = node(Mode::Client);
    auto streams = std::make_shared<int>(0);
    auto server = rawHost(std::string(kProtocolId), [streams](std::shared_ptr<Stream> s) -> Task<void> {
      auto m = co_await readMessage(*s);
      if (!m) co_return s->reset();
      // The first request is the probe that puts the server in our table;
      // the connection is closed under the second.
      if (++*streams == 2) {
        if (auto c = s->connection()) c->close();
        co_return;
      }
      Message answer;
      answer.type = m->type;
      answer.key = m->key;
      (void)co_await writeMessage(*s, answer);
      (void)co_await s->close();
    });
    EXPECT_TRUE(co_await us.host->connect(Context::background().withTimeout(10s), infoOf(*server)));
    Node srv{server, nullptr};
    CO_ASSERT(co_await eventually([&] { return us.has(srv); }, 5s));
    auto found = co_await us.dht->closestPeers(Context::background().withTimeout(8s), keyFor("target"));
    EXPECT_GE(*streams, 3);
    CO_ASSERT(found);
    CO_ASSERT(!found->empty());
    EXPECT_EQ(found->front().id, server->id());
    EXPECT_TRUE(us.has(srv));
  });
}

// The serving side: an over-long request resets the stream, requests on
// one stream are answered in turn, and a flood of ADD_PROVIDER for many
// keys from one peer keeps only its share.
TEST_F(DhtService, ServerBoundsWhatOnePeerSends) {
  runTest(io, [&]() -> Task<void> {
    auto server = node(Mode::Server);
    auto client = makeHostWith(io, [](auto&) {});
    hosts_.push_back(client);
    EXPECT_TRUE(co_await client->connect(Context::background().withTimeout(10s), infoOf(*server.host)));
    auto open = [&]() -> Task<std::shared_ptr<Stream>> {
      auto s = co_await client->newStream(Context::background().withTimeout(10s), server.host->id(),
                                          host::only(kProtocolId));
      EXPECT_TRUE(s) << s.error().message;
      co_return s ? *s : nullptr;
    };

    auto s = co_await open();
    Bytes tooLong{0x81, 0x80, 0x10};  // 262,145 bytes announced
    (void)co_await writeAll(*s, tooLong);
    EXPECT_FALSE(co_await readMessage(*s));

    const size_t keys = ProviderLimits{}.perProvider + 36;
    s = co_await open();
    for (size_t i = 0; i < keys; ++i) {
      Message add;
      add.type = MessageType::AddProvider;
      add.key = keyFor("key " + std::to_string(i));
      add.providerPeers.push_back(Peer{client->id(), client->addrs(), {}});
      EXPECT_TRUE(co_await writeMessage(*s, add));
    }
    // Asked on the same stream, after the flood: answers come in order.
    auto providersOf = [&](size_t i) -> Task<size_t> {
      Message get;
      get.type = MessageType::GetProviders;
      get.key = keyFor("key " + std::to_string(i));
      EXPECT_TRUE(co_await writeMessage(*s, get));
      auto answer = co_await readMessage(*s);
      EXPECT_TRUE(answer) << answer.error().message;
      co_return answer ? answer->providerPeers.size() : 0;
    };
    EXPECT_EQ(co_await providersOf(0), 1u);
    EXPECT_EQ(co_await providersOf(ProviderLimits{}.perProvider - 1), 1u);
    EXPECT_EQ(co_await providersOf(keys - 1), 0u);
    (void)co_await s->close();
  });
}

}  // namespace
