// What the host tells its peer store: address lifetimes that follow the
// connection, what identify learns, pushes of our changes, and addresses
// peers see us at.
#include <algorithm>

#include "host_fixture.h"
#include "p2p/protocols/identify/identify_apply.h"
#include "p2p/protocols/identify/identify_self.h"
#include "p2p/protocols/ping/ping.h"

using namespace p2p;
using namespace p2p::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kEcho = "/echo/1.0.0";

std::optional<peerstore::AddrInfo> addrInfo(host::Host& h, const PeerId& peer, const Multiaddr& addr) {
  // Compares the whole address, port included, and returns a copy of the entry. An address the
  // store doesn't hold gives nullopt, so callers check for presence first and read ttl or
  // certified after that.
  for (auto& i : h.peerStore().addrInfos(peer))
    if (i.addr == addr) return i;
  return std::nullopt;
}

// Takes a string_view so that the protocol constants and std::string names can both be looked up
// without a conversion at the call.
bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool has(const std::vector<Multiaddr>& list, const Multiaddr& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Identify has run when the peer's protocols are known.
Task<bool> identified(host::Host& h, const PeerId& peer) {
  // Polls the store instead of waiting for an event. For a peer whose protocols are already known
  // it is true at once, so it can't show that a second identify has run. Both references are used
  // across the suspension and must outlive the await.
  co_return co_await eventually([&] { return !h.peerStore().protocols(peer).empty(); });
}

}  // namespace

// A peer's addresses live as long as the connection does, and a while
// after it: on both the dialling and the answering side.
TEST(HostPeerStore, AddressLifetimeFollowsTheConnection) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](auto&) {});
  auto client = makeHostWith(io, [](auto&) {});
  runTest(io, [&]() -> Task<void> {
    auto st = co_await client->connect(Context::background().withTimeout(20s), infoOf(*server));
    // Checks inside the coroutine are EXPECT, not ASSERT: a failing ASSERT does a plain return,
    // which a coroutine body can't contain. That is why values are tested again with an if before
    // they are dereferenced.
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    const Multiaddr serverAddr = server->listenAddrs().front(), clientAddr = client->listenAddrs().front();
    // Looked up straight after connect, with no wait for identify: the address that was dialled
    // must already carry the connected lifetime.
    auto dialled = addrInfo(*client, server->id(), serverAddr);
    EXPECT_TRUE(dialled);
    if (dialled) { EXPECT_EQ(dialled->ttl, peerstore::kConnectedAddrTTL); }

    // Identify replaces the addresses with the peer's own word; still for
    // as long as the connection lasts.
    EXPECT_TRUE(co_await identified(*client, server->id()));
    // The listener has to be waited for as well. The test never hands it the client's listen
    // address, yet the loop below looks that address up in its store.
    EXPECT_TRUE(co_await identified(*server, client->id()));
    struct Side {
      const char* name;
      host::Host& self;
      const PeerId& peer;
      const Multiaddr& addr;
    };
    // Each row pairs a store with the other host's id and listen address. The rows refer to the
    // locals above and are used again after the disconnect, so those locals must stay alive and
    // unchanged.
    std::vector<Side> sides = {{"dialler", *client, server->id(), serverAddr},
                               {"listener", *server, client->id(), clientAddr}};
    for (auto& side : sides) {
      SCOPED_TRACE(side.name);
      auto info = addrInfo(side.self, side.peer, side.addr);
      EXPECT_TRUE(info);
      if (info) { EXPECT_EQ(info->ttl, peerstore::kConnectedAddrTTL); }
      EXPECT_TRUE(side.self.peerStore().isConnected(side.peer));
    }

    // Closed from the client alone; the server has to notice the loss by itself and change its own
    // store.
    client->closePeer(server->id());
    // Waits for both ends, since the two hosts don't see the close at the same moment. Without
    // this the loop could still find the connected lifetime on the listener's side.
    EXPECT_TRUE(co_await eventually([&] {
      return client->connectedness(server->id()) == host::Connectedness::NotConnected &&
             server->connectedness(client->id()) == host::Connectedness::NotConnected;
    }));
    // Same lookups as before the close: the address must still be present, but with the lifetime
    // for recently connected peers.
    for (auto& side : sides) {
      SCOPED_TRACE(side.name);
      auto info = addrInfo(side.self, side.peer, side.addr);
      EXPECT_TRUE(info);
      if (info) { EXPECT_EQ(info->ttl, peerstore::kRecentlyConnectedAddrTTL); }
      EXPECT_FALSE(side.self.peerStore().isConnected(side.peer));
    }

    // Connected again: the kept address is back to the connected lifetime.
    const PeerInfo idOnly{server->id(), {}};  // named: GCC 12 mishandles braced temporaries in co_await
    // Carries no addresses, so this connect has to take the server's address from what the
    // client's store kept after the disconnect.
    st = co_await client->connect(Context::background().withTimeout(20s), idOnly);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    auto again = addrInfo(*client, server->id(), serverAddr);
    EXPECT_TRUE(again);
    if (again) { EXPECT_EQ(again->ttl, peerstore::kConnectedAddrTTL); }
    client->close();
    server->close();
  });
}

TEST(HostPeerStore, IdentifyFillsWhatThePeerSaid) {
  boost::asio::io_context io;
  // Both strings are set here, so the matches further down show that the server's own options
  // travelled through identify.
  auto server = makeHostWith(io, [](host::HostOptions& o) {
    o.agentVersion = "test-agent/7.1";
    o.protocolVersion = "test/1";
  });
  auto client = makeHostWith(io, [](auto&) {});
  // Registered before the client connects, so the first identify already lists it. Handlers added
  // later are the subject of the push test below.
  server->setStreamHandler(kEcho, echoStream);
  runTest(io, [&]() -> Task<void> {
    auto st = co_await client->connect(Context::background().withTimeout(20s), infoOf(*server));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    EXPECT_TRUE(co_await identified(*client, server->id()));
    auto& store = client->peerStore();
    const PeerId& peer = server->id();

    auto protos = store.protocols(peer);
    // kEcho is wrapped in a string_view because the elements of a braced list in a range-for must
    // share one type. The other three protocols must be listed although this test registers no
    // handler for them.
    for (std::string_view p : {std::string_view(kEcho), identify::kProtocolId, identify::kPushProtocolId,
                               ping::kProtocolId})
      EXPECT_TRUE(has(protos, p)) << p;
    EXPECT_EQ(store.metadata(peer, identify::kAgentVersionKey), "test-agent/7.1");
    EXPECT_EQ(store.metadata(peer, identify::kProtocolVersionKey), "test/1");
    auto key = store.publicKey(peer);
    EXPECT_TRUE(key && *key == server->key().publicKey());

    auto rec = store.peerRecord(peer);
    EXPECT_TRUE(rec);
    // The record's list is compared as a whole, so a missing, extra or reordered address fails
    // here.
    if (rec) {
      EXPECT_EQ(rec->record.peerId, peer);
      EXPECT_EQ(rec->record.addrs, server->addrs());
    }
    // Beyond being stored, each address must be marked as certified.
    for (auto& a : server->addrs()) {
      auto info = addrInfo(*client, peer, a);
      EXPECT_TRUE(info && info->certified) << a.toString();
    }
    client->close();
    server->close();
  });
}

// Handlers registered or removed after peers are connected reach them by
// push, without a new connection.
TEST(HostPeerStore, PushTellsConnectedPeersAboutHandlers) {
  boost::asio::io_context io;
  auto server = makeHostWith(io, [](auto&) {});
  std::vector<std::shared_ptr<host::Host>> clients = {makeHostWith(io, [](auto&) {}),
                                                      makeHostWith(io, [](auto&) {})};
  const std::string added = "/added/1.0.0";
  runTest(io, [&]() -> Task<void> {
    // Sets the baseline: identify is done and the new protocol is still absent for each client. If
    // it appears later, it can't have come from this first exchange.
    for (auto& c : clients) {
      auto st = co_await c->connect(Context::background().withTimeout(20s), infoOf(*server));
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
      EXPECT_TRUE(co_await identified(*c, server->id()));
      EXPECT_FALSE(has(c->peerStore().protocols(server->id()), added));
    }
    // True when all clients agree with the flag. If one of two clients still lists the protocol,
    // both everyClientSees(true) and everyClientSees(false) are false, so a push that reaches just
    // one client fails either wait.
    auto everyClientSees = [&](bool present) {
      return std::all_of(clients.begin(), clients.end(), [&](auto& c) {
        return has(c->peerStore().protocols(server->id()), added) == present;
      });
    };
    server->setStreamHandler(added, echoStream);
    EXPECT_TRUE(co_await eventually([&] { return everyClientSees(true); }));
    server->removeStreamHandler(added);
    EXPECT_TRUE(co_await eventually([&] { return everyClientSees(false); }));
    // What was not touched is still known.
    for (auto& c : clients) EXPECT_TRUE(has(c->peerStore().protocols(server->id()), ping::kProtocolId));
    // Still a single connection per client, so the changes did not arrive by way of an additional
    // one.
    for (auto& c : clients) EXPECT_EQ(c->connections().size(), 1u);
    for (auto& c : clients) c->close();
    server->close();
  });
}

// Peers that answer identify with an observed address of our choosing: how
// peers outside our NAT would see us. An observation counts for the
// address its connection comes from: two peers on one address are one
// witness, a third on another address makes two.
TEST(HostPeerStore, AddressObservedByTwoPeersIsAdvertisedAndPushed) {
  boost::asio::io_context io;
  auto self = makeHostWith(io, [](auto&) {});
  // The returned lambda runs after this call has ended, so it captures the pointer by value; the
  // string literals passed in live as long as the program.
  auto listeningOn = [](const char* ip) {
    return [ip](host::HostOptions& o) { o.listenAddrs = {*Multiaddr::parse(std::string("/ip4/") + ip + "/tcp/0")}; };
  };
  std::vector<std::shared_ptr<host::Host>> observers = {makeHostWith(io, listeningOn("127.0.0.2")),
                                                        makeHostWith(io, listeningOn("127.0.0.2")),
                                                        makeHostWith(io, listeningOn("127.0.0.3"))};
  // An address from a documentation range, with a port the host does not take from its own
  // listener, so the address part and the port part of the result can be told apart.
  const auto seenAt = *Multiaddr::parse("/ip4/203.0.113.7/tcp/31337");
  for (auto& o : observers) {
    // The host keeps its handlers, so a shared_ptr to the host captured in one would form a cycle
    // and the host would never be destroyed.
    std::weak_ptr<host::Host> weak = o;
    // Takes the place of the observer's own identify answer: one framed message that claims to see
    // the caller at seenAt, then the end of the stream.
    o->setStreamHandler(std::string(identify::kProtocolId), [weak, seenAt](std::shared_ptr<Stream> s) -> Task<void> {
      auto h = weak.lock();
      if (!h) co_return;
      identify::SelfDescription d;
      d.listenAddrs = h->addrs();
      d.protocols = h->protocols();
      d.recordSeq = 1;
      // An error from describeSelf is carried over into the frame result, so the check below
      // covers a failed description and a failed encoding alike, and resets the stream.
      auto m = identify::describeSelf(h->key(), d, seenAt);
      auto frame = m ? identify::encodeFrame(*m) : Result<Bytes>(m.error());
      if (!frame) co_return s->reset();
      (void)co_await writeAll(*s, *frame);
      (void)co_await s->close();
    });
  }
  runTest(io, [&]() -> Task<void> {
    uint16_t port = 0;
    // The listen address has the form /ip4/.../tcp/port, so component 1 holds the port as two
    // bytes, high byte first. Bytes 0x1F 0x90 give 0x1F00 | 0x90 = 8080.
    auto lc = self->listenAddrs().front().components();
    port = uint16_t(lc[1].value[0] << 8 | lc[1].value[1]);
    const auto expected = *Multiaddr::parse("/ip4/203.0.113.7/tcp/" + std::to_string(port));
    // One context serves all three connects, so the 20 seconds are shared between them.
    auto ctx = Context::background().withTimeout(20s);

    auto st = co_await self->connect(ctx, infoOf(*observers[0]));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    // The absence check that follows means something only once this observer's answer has come in,
    // so identify is awaited first.
    EXPECT_TRUE(co_await identified(*self, observers[0]->id()));
    EXPECT_FALSE(has(self->addrs(), expected)) << "one peer's word is not enough";

    st = co_await self->connect(ctx, infoOf(*observers[1]));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    EXPECT_TRUE(co_await identified(*self, observers[1]->id()));
    EXPECT_FALSE(has(self->addrs(), expected)) << "two peers on one address are one witness";

    st = co_await self->connect(ctx, infoOf(*observers[2]));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    EXPECT_TRUE(co_await eventually([&] { return has(self->addrs(), expected); }));
    EXPECT_FALSE(has(self->addrs(), seenAt)) << "the peers' view of our port is not ours";

    // Both peers learn the new address from a push, in a newer record.
    for (auto& o : observers) {
      // The first two observers were connected before the address was advertised, so their copy of
      // the record has to be updated over the existing connection. Only the identify handler was
      // replaced above, not the push one.
      EXPECT_TRUE(co_await eventually([&] {
        auto rec = o->peerStore().peerRecord(self->id());
        return rec && has(rec->record.addrs, expected);
      }));
    }
    self->close();
    for (auto& o : observers) o->close();
  });
}
