// Dialling a js-libp2p peer under a peer ID that is not its own.
#include "interop_fixture.h"

using namespace p2p;
using namespace qiv::interop;
using ::testing::HasSubstr;

namespace {

class WrongPeer : public SecurityTest {};

TEST_P(WrongPeer, DialFailsAndLeavesNoConnection) {
  const auto& c = GetParam();
  INTEROP_ASSIGN(js, JsPeer::listen({"--security", c.js}));
  INTEROP_ASSIGN(us, HostRunner::start(hostOptions(c.ours)));
  INTEROP_ASSIGN(jsId, PeerId::parse(js->peerId()));
  INTEROP_ASSIGN(jsAddr, Multiaddr::parse(withoutPeer(js->addrs().at(0))));
  INTEROP_ASSIGN(otherKey, crypto::PrivateKey::generateEd25519());
  const PeerId other = otherKey.peerId();

  auto wrong = us->run<void>([&](host::Host& h) { return h.connect(opContext(), PeerInfo{other, {jsAddr}}); });
  ASSERT_FALSE(wrong) << "connected to " << js->peerId() << " believing it was " << other.toBase58();
  // Refused for the identity, naming who answered (not for want of a
  // protocol, which would make the dialer try the next one and hide this).
  EXPECT_THAT(wrong.error().message, HasSubstr("peer ID mismatch"));
  EXPECT_THAT(wrong.error().message, HasSubstr(js->peerId()));
  EXPECT_TRUE(us->connections().empty());
  EXPECT_EQ(us->call([&](host::Host& h) { return h.connectedness(other); }), host::Connectedness::NotConnected);

  // The failure leaves nothing behind: the right ID connects at once.
  auto right = us->run<void>([&](host::Host& h) { return h.connect(opContext(), PeerInfo{jsId, {jsAddr}}); });
  ASSERT_TRUE(right) << right.error().message << "\n" << js->transcript();
  auto conns = us->connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].remotePeer, jsId);
  EXPECT_EQ(conns[0].security, c.whenWeDial);
}

INSTANTIATE_TEST_SUITE_P(Security, WrongPeer, ::testing::ValuesIn(securityCases()), caseName);

}  // namespace
