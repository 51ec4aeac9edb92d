/*
 * Tests the answering side of mDNS. A query goes through answer, or a record set through
 * announcement, and the resulting packets pass through decoded, which also holds them to the size
 * limit. Two tests then hand the messages to announcedPeers to show what a receiver would learn
 * from them.
 */
#include "p2p/discovery/mdns/responder.h"

#include <gtest/gtest.h>

#include "mdns_test_ids.h"
#include "p2p/discovery/mdns/browser.h"

namespace p2p::mdns {
namespace {

using testing::addr;
using testing::peerNumber;

class ResponderTest : public ::testing::Test {
 protected:
  const std::string service = "_qiv-mainnet._udp.local";
  InstanceNames names = InstanceNames::make(service, "abcdefghijklmnopqrstuvwxyz012345");
  PeerId self = peerNumber(1);
  RecordSet set = *buildRecordSet(self, {addr("/ip4/127.0.0.1/tcp/4100"), addr("/ip4/192.168.7.2/tcp/4100"),
                                         addr("/ip6/fd00::2/udp/4100/quic-v1")});

  static Message query(std::vector<Question> qs, uint16_t id = 0) {
    Message m;
    m.id = id;
    m.questions = std::move(qs);
    return m;
  }
  // Uses EXPECT because gtest's fatal ASSERT macros need a function that returns void. A packet
  // that fails to decode is reported and left out, so callers check the count before they index.
  std::vector<Message> decoded(const std::vector<Bytes>& packets) {
    std::vector<Message> out;
    for (const auto& p : packets) {
      EXPECT_LE(p.size(), kMaxResponsePacket);
      auto m = decode(p);
      EXPECT_TRUE(m) << m.error().message;
      if (m) out.push_back(std::move(*m));
    }
    return out;
  }
  static std::vector<uint16_t> types(const std::vector<Record>& rs) {
    std::vector<uint16_t> t;
    for (const auto& r : rs) t.push_back(r.type);
    return t;
  }
};

TEST_F(ResponderTest, ServiceQueryGetsThePointerAndEverythingToReachUs) {
  for (uint16_t type : {uint16_t(PTR), uint16_t(ANY)}) {
    auto ms = decoded(answer(query({{nameFromText(service), type, classIN, false}}), names, set, false));
    ASSERT_EQ(ms.size(), 1u);
    const Message& m = ms[0];
    EXPECT_TRUE(m.isResponse());
    EXPECT_TRUE(m.flags & Message::kAuthoritative);
    EXPECT_EQ(m.id, 0);
    EXPECT_TRUE(m.questions.empty());
    ASSERT_EQ(types(m.answers), (std::vector<uint16_t>{PTR}));
    EXPECT_TRUE(sameName(std::get<Name>(m.answers[0].data), names.instance));
    EXPECT_FALSE(m.answers[0].cacheFlush);  // a shared record
    ASSERT_EQ(types(m.additionals), (std::vector<uint16_t>{SRV, TXT, A, AAAA}));
    const auto& srv = std::get<Srv>(m.additionals[0].data);
    // The addresses use port 4100, so the expected SRV port does not come from them; the ports to
    // dial are in the TXT strings.
    EXPECT_EQ(srv.port, 4001);
    EXPECT_TRUE(sameName(srv.target, names.host));
    EXPECT_EQ(std::get<Txt>(m.additionals[1].data).strings, set.txt);
    EXPECT_EQ(std::get<Ip4>(m.additionals[2].data), (Ip4{192, 168, 7, 2}));
    EXPECT_TRUE(sameName(m.additionals[3].name, names.host));
    // These records belong to this instance alone, so a receiver may replace older copies, unlike
    // with the shared PTR.
    for (const auto& r : m.additionals) EXPECT_TRUE(r.cacheFlush);
  }
}

TEST_F(ResponderTest, AnswersExactlyWhatIsAsked) {
  struct Case {
    const char* what;
    Question q;
    std::vector<uint16_t> answers, additionals;
  };
  // An SRV answer brings the host's addresses along, since its target has to be resolved before it
  // is of use; a TXT or address answer brings nothing. The last four questions match no record, or
  // ask in the wrong class, and must get no packet at all rather than an empty one.
  const Case cases[] = {
      {"instance SRV", {names.instance, SRV, classIN, false}, {SRV}, {A, AAAA}},
      {"instance TXT", {names.instance, TXT, classIN, false}, {TXT}, {}},
      {"instance ANY", {names.instance, ANY, classIN, false}, {SRV, TXT}, {A, AAAA}},
      {"host A", {names.host, A, classIN, false}, {A}, {}},
      {"host AAAA", {names.host, AAAA, classIN, false}, {AAAA}, {}},
      {"host in capitals", {nameFromText("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345.LOCAL"), A, classIN, true}, {A}, {}},
      {"service enumeration", {serviceEnumerationName(), PTR, classIN, false}, {PTR}, {}},
      {"another service", {nameFromText("_other._udp.local"), PTR, classIN, false}, {}, {}},
      {"another instance", {nameFromText("x._qiv-mainnet._udp.local"), TXT, classIN, false}, {}, {}},
      {"service TXT", {nameFromText(service), TXT, classIN, false}, {}, {}},
      {"another class", {nameFromText(service), PTR, 3, false}, {}, {}},
  };
  for (const auto& c : cases) {
    auto ms = decoded(answer(query({c.q}), names, set, false));
    if (c.answers.empty()) {
      EXPECT_TRUE(ms.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(ms.size(), 1u) << c.what;
    EXPECT_EQ(types(ms[0].answers), c.answers) << c.what;
    EXPECT_EQ(types(ms[0].additionals), c.additionals) << c.what;
  }
}

TEST_F(ResponderTest, ResponsesAndOtherOpcodesGetNoAnswer) {
  Message m = query({{nameFromText(service), PTR, classIN, false}});
  m.flags = Message::kResponse;
  EXPECT_TRUE(answer(m, names, set, false).empty());
  // The opcode sits in bits 11 to 14: 0x2800 >> 11 is 5. The response bit is clear, so the opcode
  // alone must stop the answer.
  m.flags = 0x2800;  // opcode 5, UPDATE
  EXPECT_TRUE(answer(m, names, set, false).empty());
}

TEST_F(ResponderTest, LegacyQuerierGetsItsIdQuestionsAndShortLivedRecords) {
  auto q = query({{nameFromText(service), PTR, classIN, false}}, 0x1234);
  // The last argument marks a legacy querier, a plain DNS client that matches a reply by its ID
  // and question and does not know the flush bit.
  auto ms = decoded(answer(q, names, set, true));
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].id, 0x1234);
  EXPECT_EQ(ms[0].questions, q.questions);
  for (const auto* sec : {&ms[0].answers, &ms[0].additionals})
    for (const auto& r : *sec) {
      EXPECT_EQ(r.ttl, kLegacyTtl);
      EXPECT_FALSE(r.cacheFlush);
    }
}

// Forty addresses of about 200 bytes each need several packets; each
// packet must stand alone, so a receiver that reads one at a time finds
// the peer in every one and all addresses across them.
TEST_F(ResponderTest, ManyAddressesAreSpreadOverSelfContainedPackets) {
  std::vector<Multiaddr> addrs{addr("/ip4/192.168.7.2/tcp/1")};
  // The number makes each name and port different, so a lost or doubled address shows up in the
  // final comparison, which also checks the order.
  for (int i = 0; i < 40; ++i) addrs.push_back(addr("/dns4/" + std::string(120, char('a' + i % 26)) +
                                                  std::to_string(i) + ".local/tcp/" + std::to_string(1000 + i)));
  RecordSet big = *buildRecordSet(self, addrs);
  ASSERT_EQ(big.txt.size(), 41u);
  auto packets = announcement(names, big);
  ASSERT_GT(packets.size(), 1u);
  auto ms = decoded(packets);
  std::vector<Multiaddr> seen;
  for (const auto& m : ms) {
    ASSERT_EQ(types(m.answers), (std::vector<uint16_t>{PTR}));
    ASSERT_EQ(types(m.additionals), (std::vector<uint16_t>{SRV, TXT, A}));
    // The addresses are split over several TXT records; a flush bit on one would tell a receiver
    // to drop those from earlier packets.
    EXPECT_FALSE(m.additionals[1].cacheFlush);
    auto peers = announcedPeers(m, names.service, peerNumber(9), Name{});
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].id, self);
    seen.insert(seen.end(), peers[0].addrs.begin(), peers[0].addrs.end());
  }
  EXPECT_EQ(seen, addrs);
}

TEST_F(ResponderTest, GoodbyeCarriesZeroTtl) {
  // The third argument is the TTL. Zero tells receivers to forget the records, so announcedPeers
  // must report no peer.
  auto ms = decoded(announcement(names, set, 0));
  ASSERT_EQ(ms.size(), 1u);
  for (const auto* sec : {&ms[0].answers, &ms[0].additionals})
    for (const auto& r : *sec) EXPECT_EQ(r.ttl, 0u);
  EXPECT_TRUE(announcedPeers(ms[0], names.service, peerNumber(9), Name{}).empty());
}

}  // namespace
}  // namespace p2p::mdns
