#include "p2p/discovery/mdns/dns_message.h"

#include <gtest/gtest.h>

#include <string>

#include "malformed_dns_packets.h"

namespace p2p::mdns {
namespace {

TEST(DnsMessage, DecodesAQueryWrittenByHand) {
  Packet p;
  p.header(0, 1, 0).name("_qiv-mainnet._udp.local").u16(PTR).u16(0x8001);
  auto m = decode(p.b);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(nameText(m->questions[0].name), "_qiv-mainnet._udp.local");
  EXPECT_EQ(m->questions[0].type, PTR);
  EXPECT_EQ(m->questions[0].cls, classIN);
  EXPECT_TRUE(m->questions[0].unicastResponse);
  EXPECT_FALSE(m->isResponse());
}

// A response whose names point back at earlier ones, as every mDNS
// responder writes them: the PTR answer's target, the TXT owner and the
// SRV target all compressed.
TEST(DnsMessage, FollowsCompressionPointersIntoEveryName) {
  Packet p;
  p.header(0x8400, 0, 3);
  const uint16_t service = kHeaderEnd;
  p.name("_svc._udp.local").u16(PTR).u16(1).u32(120);
  const uint16_t instance = uint16_t(p.b.size() + 2);
  p.u16(2 + 4).label("abc").pointer(service);
  p.pointer(instance).u16(TXT).u16(0x8001).u32(120).u16(6).label("k=v").label("x");
  p.pointer(instance).u16(SRV).u16(0x8001).u32(120).u16(6 + 4 + 2);
  p.u16(0).u16(0).u16(4001).label("abc").pointer(uint16_t(service + 1 + 4 + 1 + 4));  // "abc" + "local"
  auto m = decode(p.b);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->answers.size(), 3u);
  EXPECT_EQ(nameText(std::get<Name>(m->answers[0].data)), "abc._svc._udp.local");
  EXPECT_EQ(nameText(m->answers[1].name), "abc._svc._udp.local");
  EXPECT_TRUE(m->answers[1].cacheFlush);
  EXPECT_EQ(std::get<Txt>(m->answers[1].data).strings, (std::vector<std::string>{"k=v", "x"}));
  const auto& srv = std::get<Srv>(m->answers[2].data);
  EXPECT_EQ(srv.port, 4001);
  EXPECT_EQ(nameText(srv.target), "abc.local");
}

TEST(DnsMessage, RejectsMalformedPackets) {
  for (const auto& c : badPackets()) {
    auto m = decode(c.packet);
    EXPECT_FALSE(m) << c.what;
  }
}

// The bound on pointers per name leaves room for a name of the most
// labels a name can have, each behind a pointer of its own.
TEST(DnsMessage, FollowsPointersUpToTheBound) {
  auto m = decode(pointerChain(kMaxPointersPerName, 2));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->answers.size(), 3u);
  EXPECT_TRUE(m->answers[1].name.empty());
}

// Every prefix of a good packet is an error, never a crash or a read past
// the end (the sanitizers watch).
TEST(DnsMessage, EveryTruncationIsAnError) {
  Message m;
  m.flags = Message::kResponse;
  m.answers.push_back(ptrRecord(nameFromText("_s._udp.local"), nameFromText("i._s._udp.local"), 120));
  m.additionals.push_back(txtRecord(nameFromText("i._s._udp.local"), {"dnsaddr=/ip4/10.0.0.1/tcp/1"}, 120));
  m.additionals.push_back(srvRecord(nameFromText("i._s._udp.local"), 4001, nameFromText("i.local"), 120));
  m.additionals.push_back(aRecord(nameFromText("i.local"), {10, 0, 0, 1}, 120));
  auto bytes = encode(m);
  ASSERT_TRUE(bytes);
  for (size_t n = 0; n < bytes->size(); ++n) EXPECT_FALSE(decode(BytesView(bytes->data(), n))) << n;
  EXPECT_TRUE(decode(*bytes));
}

TEST(DnsMessage, EncodesAndDecodesEveryRecordKind) {
  Message m;
  m.id = 7;
  m.flags = Message::kResponse | Message::kAuthoritative;
  m.questions.push_back(Question{nameFromText("_s._udp.local"), ANY, classIN, true});
  m.answers.push_back(ptrRecord(nameFromText("_s._udp.local"), nameFromText("i._s._udp.local"), 120));
  m.answers.push_back(txtRecord(nameFromText("i._s._udp.local"), {"a", "", std::string(255, 'z')}, 120));
  m.authorities.push_back(srvRecord(nameFromText("i._s._udp.local"), 4001, nameFromText("i.local"), 120));
  m.additionals.push_back(aRecord(nameFromText("i.local"), {192, 168, 1, 2}, 120));
  Ip6 ip6{0xfe, 0x80};
  ip6[15] = 1;
  m.additionals.push_back(aaaaRecord(nameFromText("i.local"), ip6, 0));
  m.additionals.push_back(Record{nameFromText("x.local"), 47, classIN, false, 5, RawData{{1, 2, 3}}});
  auto bytes = encode(m);
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
  // Names repeat: compression must make the message smaller than its
  // records written out in full.
  size_t full = 12 + 15 + 4;
  for (const auto* sec : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *sec) full += encodedSize(r);
  EXPECT_LT(bytes->size(), full);
}

// Names that differ only in case are the same to DNS, but a pointer from
// one to the other would change how the second is spelt.
TEST(DnsMessage, CompressionKeepsTheSpellingOfEachName) {
  Message m;
  m.answers.push_back(aRecord(nameFromText("host.local"), {10, 0, 0, 1}, 1));
  m.answers.push_back(aRecord(nameFromText("Host.Local"), {10, 0, 0, 2}, 1));
  m.answers.push_back(aRecord(nameFromText("other.Local"), {10, 0, 0, 3}, 1));
  auto bytes = encode(m);
  ASSERT_TRUE(bytes);
  auto back = decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(DnsMessage, EncoderRefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* what;
    Record record;
  };
  const Case cases[] = {
      {"TXT string of 256 bytes", txtRecord(nameFromText("a.local"), {std::string(256, 'x')}, 1)},
      {"label of 64 bytes", aRecord({std::string(64, 'x'), "local"}, {1, 2, 3, 4}, 1)},
      {"empty label", aRecord({"a", "", "local"}, {1, 2, 3, 4}, 1)},
      {"name over 255 bytes", aRecord(Name(5, std::string(60, 'x')), {1, 2, 3, 4}, 1)},
  };
  for (const auto& c : cases) {
    Message m;
    m.answers.push_back(c.record);
    EXPECT_FALSE(encode(m)) << c.what;
  }
  Message ok;
  ok.answers.push_back(txtRecord(nameFromText("a.local"), {std::string(255, 'x')}, 1));
  EXPECT_TRUE(encode(ok));
}

TEST(DnsMessage, NamesCompareWithoutCase) {
  EXPECT_TRUE(sameName(nameFromText("_QIV-Mainnet._udp.LOCAL"), nameFromText("_qiv-mainnet._udp.local")));
  EXPECT_FALSE(sameName(nameFromText("a.b.local"), nameFromText("a.local")));
  // "a.b" as one label is not the two labels "a" and "b".
  EXPECT_FALSE(sameName(Name{"a.b", "local"}, Name{"a", "b", "local"}));
}

}  // namespace
}  // namespace p2p::mdns
