/*
 * Checks describeSelf, which turns a node's key and SelfDescription into an identify message with
 * a signed peer record. The first test follows that message all the way: framed, read back by
 * MessageReader and applied to a second node's store, which has to accept the record. The second
 * passes descriptions that are too large and expects an error in place of a message.
 */
#include "p2p/protocols/identify/identify_self.h"

#include <gtest/gtest.h>

#include "p2p/protocols/identify/identify_apply.h"
#include "p2p/protocols/identify/identify_reader.h"
#include "p2p/record/peer_record.h"
#include "support.h"

using namespace p2p;
using namespace p2p::identify;
using namespace p2p::identify::test;

TEST(DescribeSelf, GivesAMessageAnotherNodeAcceptsWhole) {
  auto key = freshKey();
  auto me = Multiaddr::parse("/p2p/" + key.peerId().toBase58());
  ASSERT_TRUE(me);
  SelfDescription self;
  // The first two entries are the same address once the /p2p suffix is gone, so three entries
  // become two.
  self.listenAddrs = {addr("/ip4/127.0.0.1/tcp/4001").encapsulate(*me), addr("/ip4/127.0.0.1/tcp/4001"),
                      addr("/ip4/127.0.0.1/udp/4001/quic-v1")};
  self.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  self.agentVersion = "qivpeer/0.1.0";
  self.recordSeq = 42;
  auto m = describeSelf(key, self, addr("/ip4/127.0.0.2/tcp/5555"));
  ASSERT_TRUE(m) << m.error().message;
  std::vector<Multiaddr> plain = {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip4/127.0.0.1/udp/4001/quic-v1")};
  EXPECT_EQ(m->listenAddrs, plain) << "own /p2p suffix dropped, duplicates once";
  // Not set on self above, so this is the built-in value.
  EXPECT_EQ(m->protocolVersion, "ipfs/0.1.0");

  // Over the wire and into another node's peer store.
  auto frame = encodeFrame(*m);
  ASSERT_TRUE(frame);
  MessageReader reader;
  ASSERT_TRUE(reader.feed(*frame));
  auto received = reader.finish();
  ASSERT_TRUE(received);
  peerstore::PeerStore store;
  auto out = applyToPeerStore(store, key.peerId(), *received, peerstore::kConnectedAddrTTL);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->certified) << out->recordProblem;
  // Since the record was accepted, these addresses come from it, which shows that the suffix and
  // the duplicate were removed there as well.
  EXPECT_EQ(store.addrs(key.peerId()), plain);
  EXPECT_EQ(store.peerRecordSeq(key.peerId()), 42u);
  EXPECT_EQ(out->observedAddr, addr("/ip4/127.0.0.2/tcp/5555"));
}

TEST(DescribeSelf, RefusesWhatPeersWouldNotTake) {
  auto key = freshKey();
  SelfDescription manyProtocols;
  // Each name has 32 characters plus its number, 8640 bytes over all 250, which is past 8192 even
  // before tags and lengths.
  for (int i = 0; i < 250; ++i) manyProtocols.protocols.push_back("/some/rather/long/protocol/name/" + std::to_string(i));
  SelfDescription manyAddrs;
  // Ports 1 to 129 keep the addresses distinct; equal ones would be dropped as duplicates.
  for (int i = 1; i <= 129; ++i) manyAddrs.listenAddrs.push_back(addr("/ip4/10.0.0.1/tcp/" + std::to_string(i)));
  const std::pair<const char*, SelfDescription> cases[] = {{"over 8 KiB of protocols", manyProtocols},
                                                           {"more addresses than a record holds", manyAddrs}};
  for (const auto& [name, self] : cases) {
    auto m = describeSelf(key, self, std::nullopt);
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().id, kErrTooLarge) << name << ": " << m.error().message;
  }
}
