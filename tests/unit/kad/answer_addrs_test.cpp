// The loopback addresses in an answer: kept from a peer on our machine,
// dropped from one across the network, where they name its machine.
#include <gtest/gtest.h>

#include "kad_support.h"
#include "p2p/protocols/kad/answer_addrs.h"

using namespace p2p;
using namespace p2p::kad;

namespace {

// Dereferences the parse result unchecked, so every literal passed in must be a valid multiaddr.
Multiaddr ma(const char* s) { return *Multiaddr::parse(s); }

// Puts the same addresses in both peer lists, so a filter that skips either one is noticed.
Message answerNaming(std::vector<Multiaddr> addrs) {
  Message m;
  m.type = MessageType::GetProviders;
  m.closerPeers.push_back(Peer{kadtest::peer(1), addrs, {}});
  m.providerPeers.push_back(Peer{kadtest::peer(2), addrs, {}});
  return m;
}

}  // namespace

TEST(AnswerAddrs, LoopbackAddressesStayOnlyWhenTheSenderIsOnLoopback) {
  const std::vector<Multiaddr> named = {ma("/ip4/127.0.0.1/udp/4001/quic-v1"), ma("/ip4/11.1.0.7/tcp/4001"),
                                        ma("/ip6/::1/tcp/4001"), ma("/ip4/127.8.0.1/tcp/4001"),
                                        ma("/ip6/::2/tcp/4001"), ma("/dns4/localhost/tcp/4001")};
  const std::vector<Multiaddr> across = {ma("/ip4/11.1.0.7/tcp/4001"), ma("/ip6/::2/tcp/4001"),
                                         ma("/dns4/localhost/tcp/4001")};
  const struct {
    const char* from;
    std::vector<Multiaddr> kept;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/5000", named},
      {"/ip6/::1/udp/5000/quic-v1", named},
      {"/ip4/11.1.0.3/udp/5000/quic-v1", across},
      {"/ip4/192.168.1.4/tcp/5000", across},
  };
  for (const auto& c : cases) {
    // Built anew for each sender because keepReachableAddrs edits the message in place; addresses
    // dropped in one case would be absent from the next.
    Message m = answerNaming(named);
    keepReachableAddrs(m, ma(c.from));
    EXPECT_EQ(m.closerPeers[0].addrs, c.kept) << c.from;
    EXPECT_EQ(m.providerPeers[0].addrs, c.kept) << c.from;
  }
}
