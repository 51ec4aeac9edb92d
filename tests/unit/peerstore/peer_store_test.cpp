/*
 * Checks a store that keeps, for each peer, addresses with lifetimes, protocols, metadata, a
 * public key, a signed peer record and a connected flag. Most tests share a fixture whose clock
 * moves only when told to, so they can land exactly on an expiry instant. A derived fixture
 * shrinks the limits until a handful of entries reaches them, to show what is evicted, dropped or
 * refused. The last test instead runs several threads against a store with default settings.
 */
#include "p2p/host/peerstore/peer_store.h"

#include <gtest/gtest.h>

#include <thread>
#include "../support/fixture_values.h"

using namespace p2p;
using namespace p2p::peerstore;
using namespace std::chrono_literals;

namespace {

using test_values::addr;
using test_values::freshKey;
// The store's clock is a lambda that reads now_ through this, so now_ must stay declared before
// store_: members are built in declaration order, and the store could otherwise read an
// uninitialised time.
class PeerStoreTest : public ::testing::Test {
 protected:
  explicit PeerStoreTest(Limits limits = {}) : store_(limits, [this] { return now_; }) {}

  void advance(Duration d) { now_ += d; }

  TimePoint now_ = TimePoint{} + 1000h;
  PeerStore store_;
  PeerId peer_ = freshKey().peerId();
};

const Multiaddr kA = addr("/ip4/10.0.0.1/tcp/1");
const Multiaddr kB = addr("/ip4/10.0.0.2/tcp/2");
const Multiaddr kC = addr("/ip4/10.0.0.3/tcp/3");

}  // namespace

TEST_F(PeerStoreTest, AddressesExpireAfterTheirTTL) {
  std::vector<Multiaddr> a{kA}, b{kB}, c{kC};
  ASSERT_TRUE(store_.addAddrs(peer_, a, 10min));
  ASSERT_TRUE(store_.addAddrs(peer_, b, kPermanentAddrTTL));
  ASSERT_TRUE(store_.addAddrs(peer_, c, kConnectedAddrTTL));
  EXPECT_EQ(store_.addrs(peer_), (std::vector<Multiaddr>{kA, kB, kC}));
  // The lifetime ends exactly at its TTL: one nanosecond before 10 minutes kA is still listed, and
  // at 10 minutes it is gone.
  advance(10min - 1ns);
  EXPECT_EQ(store_.addrs(peer_).size(), 3u);
  advance(1ns);
  EXPECT_EQ(store_.addrs(peer_), (std::vector<Multiaddr>{kB, kC}));
  advance(24h * 365 * 100);
  EXPECT_EQ(store_.addrs(peer_), (std::vector<Multiaddr>{kB, kC}));
}

TEST_F(PeerStoreTest, AddExtendsButSetDecides) {
  std::vector<Multiaddr> a{kA};
  ASSERT_TRUE(store_.addAddrs(peer_, a, 10min));
  ASSERT_TRUE(store_.addAddrs(peer_, a, 1min));  // shorter: ignored
  // At 5 minutes the ignored 1-minute TTL would already have run out, so finding the address shows
  // that the 10-minute expiry still holds.
  advance(5min);
  EXPECT_EQ(store_.addrs(peer_).size(), 1u);
  // Set at minute 5 with a 1-minute TTL, the address now expires at minute 6 instead of minute 10.
  ASSERT_TRUE(store_.setAddrs(peer_, a, 1min));  // shorter, but set
  advance(1min);
  EXPECT_TRUE(store_.addrs(peer_).empty());

  ASSERT_TRUE(store_.addAddrs(peer_, a, 10min));
  ASSERT_TRUE(store_.addAddrs(peer_, a, 0s));  // adds nothing, removes nothing
  EXPECT_EQ(store_.addrs(peer_).size(), 1u);
  ASSERT_TRUE(store_.setAddrs(peer_, a, 0s));  // removes
  EXPECT_TRUE(store_.addrs(peer_).empty());
}

TEST_F(PeerStoreTest, ConnectedAddressesAgeOnceThePeerLeaves) {
  std::vector<Multiaddr> live{kA}, other{kB};
  ASSERT_TRUE(store_.addAddrs(peer_, live, kConnectedAddrTTL));
  ASSERT_TRUE(store_.addAddrs(peer_, other, 1h));
  // Picks addresses by the TTL they were given and restarts their lifetime from now with the new
  // one.
  store_.updateAddrTTLs(peer_, kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
  auto infos = store_.addrInfos(peer_);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].ttl, kRecentlyConnectedAddrTTL);
  EXPECT_EQ(infos[1].ttl, 1h) << "addresses with another TTL are left alone";
  advance(kRecentlyConnectedAddrTTL);
  EXPECT_EQ(store_.addrs(peer_), other);
  // The match is on the TTL as granted, not on the time left: kB has already used up part of its
  // hour and is still found under 1h. A new TTL of zero removes it.
  store_.updateAddrTTLs(peer_, 1h, 0s);
  EXPECT_TRUE(store_.addrs(peer_).empty());
}

TEST_F(PeerStoreTest, NormalisesAddressesThatNameAPeer) {
  PeerId stranger = freshKey().peerId();
  auto withId = [](const Multiaddr& a, const PeerId& id) {
    auto p2p = Multiaddr::parse("/p2p/" + id.toBase58());
    EXPECT_TRUE(p2p);
    return a.encapsulate(*p2p);
  };
  // Six inputs leave two addresses. A trailing ID of the peer itself is stripped, which makes the
  // first input equal to the later plain kA, while an address naming another peer is dropped. The
  // empty address goes too, as does the one with nothing left once its ID is stripped.
  std::vector<Multiaddr> in{withId(kA, peer_), withId(kB, stranger), Multiaddr(), withId(Multiaddr(), peer_),
                            kA, kC};
  ASSERT_TRUE(store_.addAddrs(peer_, in, 1h));
  EXPECT_EQ(store_.addrs(peer_), (std::vector<Multiaddr>{kA, kC}));
}

TEST_F(PeerStoreTest, ReplaceTouchesOnlyOneKindOfAddress) {
  std::vector<Multiaddr> plain{kA, kB}, certified{kB, kC}, newPlain{kA, kC};
  ASSERT_TRUE(store_.replaceAddrs(peer_, plain, 1h, false));
  ASSERT_TRUE(store_.replaceAddrs(peer_, certified, 1h, true));
  auto infos = store_.addrInfos(peer_);
  ASSERT_EQ(infos.size(), 3u);
  // Certified first; kB became certified rather than appearing twice.
  EXPECT_EQ(infos[0], (AddrInfo{kB, 1h, now_ + 1h, true}));
  EXPECT_EQ(infos[1], (AddrInfo{kC, 1h, now_ + 1h, true}));
  EXPECT_EQ(infos[2], (AddrInfo{kA, 1h, now_ + 1h, false}));
  // An uncertified copy of a certified address does not demote it.
  ASSERT_TRUE(store_.replaceAddrs(peer_, newPlain, 1h, false));
  EXPECT_EQ(store_.addrs(peer_), (std::vector<Multiaddr>{kB, kC, kA}));
  // Expects certified to be true for kB and kC and false for kA, so kC kept its mark although it
  // was also in the plain list.
  for (const auto& a : store_.addrInfos(peer_)) EXPECT_EQ(a.certified, a.addr != kA);
  // An empty certified list clears the certified addresses and leaves the plain kA alone.
  ASSERT_TRUE(store_.replaceAddrs(peer_, {}, 1h, true));
  EXPECT_EQ(store_.addrs(peer_), std::vector<Multiaddr>{kA});
}

class SmallPeerStore : public PeerStoreTest {
 protected:
  // Static because it is called to build the argument for the base constructor, before any part of
  // the object exists.
  static Limits small() {
    Limits l;
    l.maxPeers = 3;
    l.maxAddrsPerPeer = 3;
    l.maxProtocolsPerPeer = 2;
    l.maxProtocolLength = 8;
    l.maxMetadataEntries = 1;
    l.maxMetadataKeyLength = 4;
    l.maxMetadataValueLength = 4;
    return l;
  }
  SmallPeerStore() : PeerStoreTest(small()) {}
};

TEST_F(SmallPeerStore, KeepsTheAddressesWorthMost) {
  std::vector<Multiaddr> certified{kA}, soon{kB}, later{kC}, latest{addr("/ip4/10.0.0.4/tcp/4")};
  ASSERT_TRUE(store_.replaceAddrs(peer_, certified, 1min, true));
  ASSERT_TRUE(store_.addAddrs(peer_, soon, 5min));
  ASSERT_TRUE(store_.addAddrs(peer_, later, 2h));
  ASSERT_TRUE(store_.addAddrs(peer_, latest, 1h));
  // The uncertified address expiring first made room; the certified one
  // stays although it expires sooner still.
  EXPECT_EQ(store_.addrs(peer_), (std::vector<Multiaddr>{kA, kC, latest[0]}));
}

// The clock never moves in this test, so which peer is stalest has to follow from the order of
// updates; timestamps alone would all be equal.
TEST_F(SmallPeerStore, EvictsTheStalestPeerWithoutAConnection) {
  PeerId p1 = freshKey().peerId(), p2 = freshKey().peerId(), p3 = freshKey().peerId(), p4 = freshKey().peerId();
  std::vector<Multiaddr> a{kA};
  ASSERT_TRUE(store_.addAddrs(p1, a, 1h));
  ASSERT_TRUE(store_.addAddrs(p2, a, 1h));
  ASSERT_TRUE(store_.addAddrs(p3, a, 1h));
  ASSERT_TRUE(store_.setConnected(p1, true));
  ASSERT_TRUE(store_.addAddrs(p2, a, 2h));  // p2 updated: p3 is now the stalest unconnected
  ASSERT_TRUE(store_.addAddrs(p4, a, 1h));
  EXPECT_TRUE(store_.contains(p1)) << "connected: never evicted";
  EXPECT_TRUE(store_.contains(p2));
  EXPECT_FALSE(store_.contains(p3));
  EXPECT_TRUE(store_.contains(p4));
  EXPECT_EQ(store_.size(), 3u);

  ASSERT_TRUE(store_.setConnected(p2, true));
  ASSERT_TRUE(store_.setConnected(p4, true));
  // All three places are now held by connected peers, so there is nobody to evict and the newcomer
  // is refused.
  auto full = store_.addAddrs(p3, a, 1h);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().id, kErrFull);
  EXPECT_TRUE(store_.addAddrs(p1, a, 1h)) << "known peers can still be updated";

  // Once disconnected, p2 is the only peer that can be evicted, so it makes way for p3.
  ASSERT_TRUE(store_.setConnected(p2, false));
  EXPECT_TRUE(store_.addAddrs(p3, a, 1h));
  EXPECT_FALSE(store_.contains(p2));
}

TEST_F(SmallPeerStore, BoundsProtocolsAndMetadata) {
  // Unfit protocols are skipped without failing the call: the empty one, and one of 14 characters
  // against a limit of 8. "/a" and "/b" then fill both places and "/c" is left out.
  std::vector<std::string> ps{"", "/much-too-long", "/a", "/b", "/c"};
  ASSERT_TRUE(store_.setProtocols(peer_, ps));
  EXPECT_EQ(store_.protocols(peer_), (std::vector<std::string>{"/a", "/b"}));
  std::vector<std::string> more{"/d"};
  ASSERT_TRUE(store_.addProtocols(peer_, more));
  EXPECT_EQ(store_.protocols(peer_).size(), 2u);

  EXPECT_TRUE(store_.setMetadata(peer_, "av", "1234"));
  EXPECT_TRUE(store_.setMetadata(peer_, "av", "5678")) << "replacing is not adding";
  // Metadata over a limit is an error, unlike surplus protocols. The one entry allowed is taken by
  // "av", and the refused writes below leave its value as it was.
  EXPECT_FALSE(store_.setMetadata(peer_, "pv", "1"));
  EXPECT_FALSE(store_.setMetadata(peer_, "av", "12345"));
  EXPECT_FALSE(store_.setMetadata(peer_, "", "1"));
  EXPECT_FALSE(store_.setMetadata(peer_, "longer", "1"));
  EXPECT_EQ(store_.metadata(peer_, "av"), "5678");
  EXPECT_EQ(store_.metadata(peer_, "pv"), std::nullopt);
}

TEST_F(PeerStoreTest, AnswersWhichProtocolsAPeerSupports) {
  std::vector<std::string> announced{"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/yamux/1.0.0"};
  ASSERT_TRUE(store_.setProtocols(peer_, announced));
  // The answer follows the order of this list, not of the announced one, and names the repeated
  // "/yamux/1.0.0" once.
  std::vector<std::string> wanted{"/meshsub/1.1.0", "/yamux/1.0.0", "/ipfs/ping/1.0.0", "/yamux/1.0.0"};
  EXPECT_EQ(store_.supportsProtocols(peer_, wanted), (std::vector<std::string>{"/yamux/1.0.0", "/ipfs/ping/1.0.0"}));
  EXPECT_EQ(store_.firstSupportedProtocol(peer_, wanted), "/yamux/1.0.0");
  std::vector<std::string> gone{"/yamux/1.0.0"};
  store_.removeProtocols(peer_, gone);
  EXPECT_EQ(store_.protocols(peer_), (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}));
  std::vector<std::string> none{"/x"};
  EXPECT_TRUE(store_.supportsProtocols(peer_, none).empty());
  EXPECT_FALSE(store_.firstSupportedProtocol(freshKey().peerId(), wanted));
}

TEST_F(PeerStoreTest, KeepsOnlyKeysThatMatchThePeer) {
  auto key = freshKey();
  // The key does not belong to peer_, so it is refused, and the failed call must not leave an
  // entry behind.
  EXPECT_FALSE(store_.addPublicKey(peer_, key.publicKey()));
  EXPECT_FALSE(store_.contains(peer_));
  ASSERT_TRUE(store_.addPublicKey(key.peerId(), key.publicKey()));
  EXPECT_EQ(store_.publicKey(key.peerId()), key.publicKey());
  // Ed25519 IDs carry their key: known without being stored.
  auto inlined = freshKey();
  EXPECT_EQ(store_.publicKey(inlined.peerId()), inlined.publicKey());
  EXPECT_FALSE(store_.contains(inlined.peerId()));
  // RSA IDs are hashes: nothing to say until the key is stored.
  auto rsa = PeerId::parse("QmR3hvUZY1BCeTEMh12AD2DYW9Y5p3bSXJufcLUMK5q8eG");
  ASSERT_TRUE(rsa);
  EXPECT_EQ(store_.publicKey(*rsa), std::nullopt);
}

TEST_F(PeerStoreTest, TakesOnlyNewerPeerRecords) {
  auto key = freshKey();
  PeerId id = key.peerId();
  auto sealed = [&](uint64_t seq, std::vector<Multiaddr> addrs) {
    auto s = record::sealPeerRecord(key, record::PeerRecord{id, seq, std::move(addrs)});
    EXPECT_TRUE(s);
    return *s;
  };
  std::vector<Multiaddr> plain{kA};
  ASSERT_TRUE(store_.addAddrs(id, plain, 1h));

  // The result has two levels: the outer one says whether the record was acceptable at all, the
  // inner bool whether it was new enough to be taken.
  auto first = store_.consumePeerRecord(sealed(10, {kB}), 1h);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(store_.addrs(id), (std::vector<Multiaddr>{kB, kA}));
  EXPECT_EQ(store_.publicKey(id), key.publicKey());

  // A repeated sequence number counts as stale just like a lower one, and neither is an error.
  for (uint64_t seq : {10u, 9u}) {
    auto stale = store_.consumePeerRecord(sealed(seq, {kC}), 1h);
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale) << seq;
  }
  EXPECT_EQ(store_.peerRecordSeq(id), 10u);

  auto newer = store_.consumePeerRecord(sealed(11, {kC}), 1h);
  ASSERT_TRUE(newer);
  EXPECT_TRUE(*newer);
  EXPECT_EQ(store_.addrs(id), (std::vector<Multiaddr>{kC, kA})) << "the old certified set is replaced";
  ASSERT_TRUE(store_.peerRecord(id));
  EXPECT_EQ(store_.peerRecord(id)->record.seq, 11u);

  // A record whose envelope another key signed is refused outright.
  auto forged = sealed(12, {kC});
  // Sequence 12 is newer than the stored 11, so the refusal cannot be put down to staleness.
  forged.envelope.publicKey = freshKey().publicKey();
  EXPECT_FALSE(store_.consumePeerRecord(forged, 1h));
}

TEST_F(PeerStoreTest, CollectsWhatHasNothingLeft) {
  PeerId addrsOnly = freshKey().peerId(), connected = freshKey().peerId(), withProtocols = freshKey().peerId();
  std::vector<Multiaddr> a{kA};
  std::vector<std::string> ps{"/p"};
  ASSERT_TRUE(store_.addAddrs(addrsOnly, a, 1min));
  ASSERT_TRUE(store_.addAddrs(connected, a, 1min));
  ASSERT_TRUE(store_.setConnected(connected, true));
  ASSERT_TRUE(store_.addAddrs(withProtocols, a, 1min));
  ASSERT_TRUE(store_.setProtocols(withProtocols, ps));
  EXPECT_EQ(store_.collectGarbage(), 0u);
  advance(1min);
  // All three addresses have expired, but only addrsOnly is collected: the connection keeps one of
  // the others, its protocols the other.
  EXPECT_EQ(store_.collectGarbage(), 1u);
  EXPECT_FALSE(store_.contains(addrsOnly));
  EXPECT_TRUE(store_.contains(connected));
  EXPECT_TRUE(store_.contains(withProtocols));
  EXPECT_TRUE(store_.peersWithAddrs().empty());
}

TEST_F(PeerStoreTest, RefusesTheEmptyPeerID) {
  std::vector<Multiaddr> a{kA};
  EXPECT_FALSE(store_.addAddrs(PeerId(), a, 1h));
  EXPECT_FALSE(store_.setConnected(PeerId(), true));
  // The refused calls must not have created an entry.
  EXPECT_EQ(store_.size(), 0u);
}

TEST(PeerStoreThreads, ConcurrentWritersAndReadersAgree) {
  PeerStore store;
  std::vector<PeerId> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(freshKey().peerId());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running; the
    // rest is shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const PeerId& id = ids[size_t(i + t) % ids.size()];
        std::vector<Multiaddr> a{addr("/ip4/10.0.0." + std::to_string(t) + "/tcp/" + std::to_string(i % 70 + 1))};
        std::vector<std::string> ps{"/p/" + std::to_string(t)};
        // A failed ASSERT here returns from the lambda only, so it ends this thread's work and not
        // the test.
        ASSERT_TRUE(store.addAddrs(id, a, 1h));
        ASSERT_TRUE(store.addProtocols(id, ps));
        ASSERT_LE(store.addrs(id).size(), store.limits().maxAddrsPerPeer);
        (void)store.supportsProtocols(id, ps);
        if (i % 50 == 0) store.collectGarbage();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.size(), ids.size());
  // Each thread visits each peer 25 times, always with a different port, so every peer is offered
  // 4 * 25 = 100 distinct addresses. The equality therefore relies on a default limit of at most
  // 100, and on the one-hour TTL outlasting the run.
  for (const auto& id : ids) EXPECT_EQ(store.addrs(id).size(), store.limits().maxAddrsPerPeer);
}
