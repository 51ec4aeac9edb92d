/*
 * Checks how one identify message changes a peer store: which fields are written, which source of
 * addresses wins, and when nothing is written at all. The tests take a message, usually plain()
 * with a field altered, hand it to applyToPeerStore along with the peer the connection belongs to,
 * and read the store back. Calls within a test share one store, so later ones also show what an
 * earlier message left behind. The clock stands still, so no address expires between applying and
 * checking.
 */
#include "p2p/protocols/identify/identify_apply.h"

#include <gtest/gtest.h>

#include "p2p/record/peer_record.h"
#include "support.h"

using namespace p2p;
using namespace p2p::identify;
using namespace p2p::identify::test;
using namespace std::chrono_literals;

namespace {

class IdentifyApply : public ::testing::Test {
 protected:
  // Declared before store_, whose clock lambda reads it through this, so it has its value by the
  // time the store is built.
  peerstore::TimePoint now_ = peerstore::TimePoint{} + 1000h;
  peerstore::PeerStore store_{{}, [this] { return now_; }};
  crypto::PrivateKey key_ = freshKey();
  // Derived from key_, which must stay declared above it because members are initialised in
  // declaration order.
  PeerId remote_ = key_.peerId();

  // A message with a matching key but no signed record. The protocols are deliberately not in
  // sorted order, so a test can tell the store's order from the sender's.
  Message plain() const {
    Message m;
    m.publicKey = key_.publicKey().marshal();
    m.agentVersion = "qiv-test/1";
    m.protocolVersion = "ipfs/0.1.0";
    m.listenAddrs = {addr("/ip4/10.0.0.1/tcp/4001"), addr("/ip4/10.0.0.1/udp/4001/quic-v1")};
    m.observedAddr = addr("/ip4/192.0.2.1/tcp/5000");
    m.protocols = {"/ipfs/ping/1.0.0", "/ipfs/id/1.0.0"};
    return m;
  }
  // The record names the peer ID of whichever key signs it, so passing another signer gives a
  // record that is valid in itself but belongs to someone else. If sealing fails, the test is
  // marked failed and empty bytes come back, since ASSERT cannot be used in a function that
  // returns a value.
  Bytes signedRecord(uint64_t seq, std::vector<Multiaddr> addrs, const crypto::PrivateKey* signer = nullptr) const {
    const crypto::PrivateKey& k = signer ? *signer : key_;
    auto s = record::sealPeerRecord(k, record::PeerRecord{k.peerId(), seq, std::move(addrs)});
    EXPECT_TRUE(s);
    return s ? s->encoded : Bytes{};
  }
};

}  // namespace

TEST_F(IdentifyApply, StoresWhatThePeerSaid) {
  auto out = applyToPeerStore(store_, remote_, plain(), peerstore::kConnectedAddrTTL);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->observedAddr, addr("/ip4/192.0.2.1/tcp/5000"));
  EXPECT_FALSE(out->certified);
  EXPECT_EQ(store_.addrs(remote_), plain().listenAddrs);
  // Sorted by the store: plain() lists ping before id.
  EXPECT_EQ(store_.protocols(remote_), (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}));
  EXPECT_EQ(store_.publicKey(remote_), key_.publicKey());
  EXPECT_EQ(store_.metadata(remote_, kAgentVersionKey), "qiv-test/1");
  EXPECT_EQ(store_.metadata(remote_, kProtocolVersionKey), "ipfs/0.1.0");
  for (const auto& a : store_.addrInfos(remote_)) EXPECT_EQ(a.ttl, peerstore::kConnectedAddrTTL);
}

TEST_F(IdentifyApply, RefusesAKeyThatIsNotTheConnectionsPeer) {
  Message m = plain();
  m.publicKey = freshKey().publicKey().marshal();
  auto out = applyToPeerStore(store_, remote_, m, peerstore::kConnectedAddrTTL);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().id, kErrWrongPeer);
  // These two bytes do not parse as a public key, so the error is malformed rather than wrong
  // peer.
  m.publicKey = Bytes{0x08, 0x01};
  out = applyToPeerStore(store_, remote_, m, peerstore::kConnectedAddrTTL);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().id, kErrMalformed);
  // Checked after both refusals. Both messages also carried good addresses and protocols, so this
  // shows that the key is judged before anything is written.
  EXPECT_FALSE(store_.contains(remote_)) << "nothing is stored from a refused message";
}

TEST_F(IdentifyApply, PrefersTheSignedRecordsAddresses) {
  // Fills the store with uncertified addresses first, so that the signed record has something to
  // replace.
  ASSERT_TRUE(applyToPeerStore(store_, remote_, plain(), peerstore::kConnectedAddrTTL));
  Message m = plain();
  m.signedPeerRecord = signedRecord(5, {addr("/ip4/203.0.113.5/tcp/4001")});
  auto out = applyToPeerStore(store_, remote_, m, peerstore::kConnectedAddrTTL);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->certified);
  EXPECT_TRUE(out->recordProblem.empty());
  // The plain addresses, from this message and the one before, are gone.
  auto infos = store_.addrInfos(remote_);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].addr, addr("/ip4/203.0.113.5/tcp/4001"));
  EXPECT_TRUE(infos[0].certified);
  EXPECT_EQ(store_.peerRecordSeq(remote_), 5u);
}

TEST_F(IdentifyApply, KeepsTheNewerRecordItHolds) {
  Message m = plain();
  m.signedPeerRecord = signedRecord(9, {addr("/ip4/203.0.113.9/tcp/4001")});
  ASSERT_TRUE(applyToPeerStore(store_, remote_, m, peerstore::kConnectedAddrTTL));
  // An equal sequence number counts as stale just like a lower one. Both messages still succeed
  // and count as certified, but the result and the store give the address of the held record,
  // ending in .9, not the .3 address that was just sent.
  for (uint64_t stale : {9u, 3u}) {
    m.signedPeerRecord = signedRecord(stale, {addr("/ip4/203.0.113.3/tcp/4001")});
    auto out = applyToPeerStore(store_, remote_, m, peerstore::kConnectedAddrTTL);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->certified);
    EXPECT_EQ(out->addrs, std::vector<Multiaddr>{addr("/ip4/203.0.113.9/tcp/4001")}) << stale;
    EXPECT_EQ(store_.addrs(remote_), std::vector<Multiaddr>{addr("/ip4/203.0.113.9/tcp/4001")}) << stale;
    EXPECT_EQ(store_.peerRecordSeq(remote_), 9u);
  }
}

TEST_F(IdentifyApply, FallsBackToPlainAddressesWhenTheRecordIsUnusable) {
  auto stranger = freshKey();
  Bytes forged = signedRecord(5, {addr("/ip4/203.0.113.5/tcp/4001")});
  forged[forged.size() - 1] ^= 1;  // last signature byte
  struct Case {
    const char* name;
    Bytes record;
  };
  // Three ways to fail: a good signature by the wrong peer, the right peer with a bad signature,
  // and bytes that do not parse. The cases share one store, which works because none of them may
  // leave a record behind.
  const Case cases[] = {
      {"another peer's record", signedRecord(5, {addr("/ip4/203.0.113.5/tcp/4001")}, &stranger)},
      {"forged signature", forged},
      {"not an envelope", Bytes{0xff}},
  };
  for (const auto& c : cases) {
    Message m = plain();
    m.signedPeerRecord = c.record;
    auto out = applyToPeerStore(store_, remote_, m, peerstore::kConnectedAddrTTL);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    EXPECT_FALSE(out->certified) << c.name;
    EXPECT_FALSE(out->recordProblem.empty()) << c.name;
    EXPECT_EQ(store_.addrs(remote_), plain().listenAddrs) << c.name;
    EXPECT_FALSE(store_.peerRecord(remote_)) << c.name;
  }
  // The stranger's record is correctly signed, yet it must not be filed under the stranger's own
  // ID either.
  EXPECT_FALSE(store_.peerRecord(stranger.peerId()));
}

TEST_F(IdentifyApply, APushChangesOnlyWhatItCarries) {
  ASSERT_TRUE(applyToPeerStore(store_, remote_, plain(), peerstore::kConnectedAddrTTL));
  // Only protocols are set. An absent field means no change, so addresses and agent version must
  // survive, while the protocol list is replaced rather than added to.
  Message push;
  push.protocols = {"/new/1.0.0"};
  ASSERT_TRUE(applyToPeerStore(store_, remote_, push, peerstore::kConnectedAddrTTL));
  EXPECT_EQ(store_.protocols(remote_), std::vector<std::string>{"/new/1.0.0"});
  EXPECT_EQ(store_.addrs(remote_), plain().listenAddrs);
  EXPECT_EQ(store_.metadata(remote_, kAgentVersionKey), "qiv-test/1");

  Message newAddrs;
  newAddrs.listenAddrs = {addr("/ip4/10.0.0.2/tcp/4001")};
  ASSERT_TRUE(applyToPeerStore(store_, remote_, newAddrs, peerstore::kConnectedAddrTTL));
  EXPECT_EQ(store_.addrs(remote_), newAddrs.listenAddrs);
}

TEST_F(IdentifyApply, CutsOverlongTextsAtACharacterBoundary) {
  const size_t limit = store_.limits().maxMetadataValueLength;
  Message m;
  // The text is limit + 1 bytes long, and cutting at exactly limit would leave a lone 0xc3. The
  // whole character has to go, which leaves limit - 1 bytes.
  m.agentVersion = std::string(limit - 1, 'a') + "\xc3\xa9";  // é straddles the limit
  ASSERT_TRUE(applyToPeerStore(store_, remote_, m, peerstore::kConnectedAddrTTL));
  EXPECT_EQ(store_.metadata(remote_, kAgentVersionKey), std::string(limit - 1, 'a'));
}

TEST_F(IdentifyApply, TakesJsMessageWithItsRecord) {
  auto remote = PeerId::parse(kJsPeerId);
  ASSERT_TRUE(remote);
  auto m = decode(hex(kJsMessage));
  ASSERT_TRUE(m);
  auto out = applyToPeerStore(store_, *remote, *m, peerstore::kConnectedAddrTTL);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->certified) << out->recordProblem;
  EXPECT_EQ(store_.addrs(*remote), (std::vector<Multiaddr>{addr("/ip4/1.2.3.4/tcp/4001"),
                                                            addr("/ip6/2001:db8::1/udp/4001/quic-v1"),
                                                            addr("/dns4/example.com/tcp/443/wss")}));
  EXPECT_EQ(store_.metadata(*remote, kAgentVersionKey), "js-libp2p/3.6.2 UserAgent=v20");
  // The same message over a connection to someone else is refused.
  EXPECT_FALSE(applyToPeerStore(store_, remote_, *m, peerstore::kConnectedAddrTTL));
}
