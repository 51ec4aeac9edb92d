/*
 * Builds mDNS messages in memory and checks which peers announcedPeers reads out of them. The path
 * it follows has three steps: a pointer from the service name to an instance, the TXT records of
 * that instance, and the dnsaddr strings in them, each an address ending in a peer ID. Most cases
 * break one of these steps and expect no peers. The rest check the limits on a single packet and
 * the query that asks for such announcements.
 */
#include "p2p/discovery/mdns/browser.h"

#include <gtest/gtest.h>

#include "mdns_test_ids.h"

namespace p2p::mdns {
namespace {

using testing::addr;
using testing::peerNumber;

const Name kService = nameFromText("_qiv-mainnet._udp.local");

// Puts one label in front of the service name, which makes the instance a direct child of the
// service.
Name instanceName(std::string_view label) {
  Name n = kService;
  n.insert(n.begin(), std::string(label));
  return n;
}

// The form of a TXT string that names a peer: the key, the address, and the peer ID as its last
// part.
std::string dnsaddr(std::string_view a, const PeerId& id) {
  return "dnsaddr=" + std::string(a) + "/p2p/" + id.toBase58();
}

// The response flag is what makes the records count; the same records in a query are ignored.
Message response(std::vector<Record> answers, std::vector<Record> additionals = {}) {
  Message m;
  m.flags = Message::kResponse | Message::kAuthoritative;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return m;
}

// One instance announced the way libp2p nodes do: the pointer as the
// answer, the TXT strings in the additionals.
Message announcementOf(std::string_view label, std::vector<std::string> strings, uint32_t ttl = 120) {
  // Both records carry the same TTL, so passing 0 turns the whole announcement into a goodbye.
  return response({ptrRecord(kService, instanceName(label), ttl)}, {txtRecord(instanceName(label), strings, ttl)});
}

const PeerId self = peerNumber(1);
const PeerId other = peerNumber(2);
const PeerId third = peerNumber(3);
// Built from kService while the program starts, so it has to stay below it in this file.
const Name ownInstance = instanceName("ourselves");

TEST(Browser, ReadsPeersOutOfResponses) {
  struct Case {
    const char* what;
    Message m;
    // Compared as a whole, so the order of peers and addresses matters; an empty list means
    // nothing may be reported.
    std::vector<PeerInfo> peers;
  };
  const std::string otherLan = dnsaddr("/ip4/192.168.1.9/tcp/4001", other);
  std::vector<Case> cases;
  cases.push_back({"plain announcement", announcementOf("peer", {otherLan}),
                   {{other, {addr("/ip4/192.168.1.9/tcp/4001")}}}});
  // DNS names ignore case, so "PEER" is the same instance and its address joins the first one
  // under a single peer. The string "v=1" has another key and is skipped.
  cases.push_back({"TXT in the answers, several records, other keys ignored",
                   response({ptrRecord(kService, instanceName("peer"), 120),
                             txtRecord(instanceName("peer"), {"v=1", otherLan}, 120),
                             txtRecord(instanceName("PEER"), {dnsaddr("/ip6/fd00::9/udp/1/quic-v1", other)}, 120)}),
                   {{other, {addr("/ip4/192.168.1.9/tcp/4001"), addr("/ip6/fd00::9/udp/1/quic-v1")}}}});
  // We hear our own multicasts, so two separate filters keep us out. This one goes by peer ID
  // under a foreign instance name, the next by instance name with a foreign peer ID.
  cases.push_back({"our own peer ID", announcementOf("peer", {dnsaddr("/ip4/192.168.1.2/tcp/4001", self)}), {}});
  cases.push_back({"our own instance name", announcementOf("ourselves", {otherLan}), {}});
  cases.push_back({"goodbye", announcementOf("peer", {otherLan}, 0), {}});
  cases.push_back({"another service's pointer",
                   response({ptrRecord(nameFromText("_p2p._udp.local"), instanceName("peer"), 120)},
                            {txtRecord(instanceName("peer"), {otherLan}, 120)}),
                   {}});
  // The pointer has the right owner here but leads out of the service; in the case before it is
  // the owner that is wrong.
  cases.push_back({"pointer to a name outside the service",
                   response({ptrRecord(kService, nameFromText("peer.elsewhere.local"), 120)},
                            {txtRecord(nameFromText("peer.elsewhere.local"), {otherLan}, 120)}),
                   {}});
  cases.push_back({"TXT of another instance is not ours to read",
                   response({ptrRecord(kService, instanceName("peer"), 120)},
                            {txtRecord(instanceName("someone"), {otherLan}, 120)}),
                   {}});
  cases.push_back({"no pointer at all", response({txtRecord(instanceName("peer"), {otherLan}, 120)}), {}});
  // Each string fails by itself: no value, a cut-off IPv4 address, plain text, two kinds of
  // invalid UTF-8 (the second an overlong form of the slash), an address without a peer ID, a peer
  // ID without an address, and a key in capitals, which is not matched. With nothing usable left,
  // the instance gives no peer at all.
  cases.push_back({"values that are not multiaddresses, not UTF-8 or lack the peer",
                   announcementOf("peer", {"dnsaddr=", "dnsaddr=/ip4/1.2.3", "dnsaddr=hello",
                                           "dnsaddr=/dns4/\xff\xfe.local/tcp/1/p2p/" + other.toBase58(),
                                           "dnsaddr=/dns4/\xc0\xaf.local/tcp/1/p2p/" + other.toBase58(),
                                           "dnsaddr=/ip4/192.168.1.9/tcp/1", "dnsaddr=/p2p/" + other.toBase58(),
                                           "DNSADDR=/ip4/192.168.1.9/tcp/2/p2p/" + other.toBase58()}),
                   {}});
  // An instance speaks for one peer, the first one named, so a later string can't add addresses
  // for someone else.
  cases.push_back({"addresses of a second peer ID are dropped",
                   announcementOf("peer", {otherLan, dnsaddr("/ip4/192.168.1.10/tcp/4001", third)}),
                   {{other, {addr("/ip4/192.168.1.9/tcp/4001")}}}});
  // The browser doesn't judge address ranges; a caller that wants only local addresses has to
  // filter them itself.
  cases.push_back({"public addresses are reported as they are",
                   announcementOf("peer", {dnsaddr("/ip4/8.8.8.8/tcp/4001", other)}),
                   {{other, {addr("/ip4/8.8.8.8/tcp/4001")}}}});
  for (auto& c : cases) EXPECT_EQ(announcedPeers(c.m, kService, self, ownInstance), c.peers) << c.what;
}

TEST(Browser, QueriesAreNotAnnouncements) {
  Message m = announcementOf("peer", {dnsaddr("/ip4/192.168.1.9/tcp/4001", other)});
  // The records stay in place and only the flags are cleared, so the empty result is due to the
  // message being a query.
  m.flags = 0;
  EXPECT_TRUE(announcedPeers(m, kService, self, ownInstance).empty());
}

TEST(Browser, OnePacketYieldsBoundedWork) {
  std::vector<Record> answers, additionals;
  // 40 instances with 60 addresses each, and a different peer for each instance, so neither limit
  // is hidden by merging. Numbers from 10 up stay clear of self, which would be filtered out.
  for (int i = 0; i < 40; ++i) {
    auto label = "p" + std::to_string(i);
    answers.push_back(ptrRecord(kService, instanceName(label), 120));
    std::vector<std::string> strings;
    for (int k = 0; k < 60; ++k)
      strings.push_back(dnsaddr("/ip4/10.0.0." + std::to_string(k) + "/tcp/" + std::to_string(i), peerNumber(uint8_t(10 + i))));
    additionals.push_back(txtRecord(instanceName(label), strings, 120));
  }
  auto peers = announcedPeers(response(answers, additionals), kService, self, ownInstance);
  ASSERT_EQ(peers.size(), kMaxPeersPerPacket);
  // Reaching both limits exactly shows that the surplus is cut off and the packet is not thrown
  // away.
  for (const auto& p : peers) EXPECT_EQ(p.addrs.size(), kMaxAddrsPerPeer);
  // The same instance twice in one packet is one peer.
  Message twice = announcementOf("peer", {dnsaddr("/ip4/192.168.1.9/tcp/4001", other)});
  // Repeats only the pointer; the instance is read once, however often it is pointed to.
  twice.answers.push_back(twice.answers[0]);
  EXPECT_EQ(announcedPeers(twice, kService, self, ownInstance).size(), 1u);
}

TEST(Browser, QueryAsksForTheServicePointer) {
  // Decoding the encoded query checks the bytes that would go out, not just the structure they
  // were built from.
  auto m = decode(serviceQuery(kService));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->isResponse());
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0], (Question{kService, PTR, classIN, false}));
}

}  // namespace
}  // namespace p2p::mdns
