/*
 * Tests the DNS message codec from both ends. Packet builds raw wire bytes through chained calls,
 * so decode is checked on input the encoder never touched, and badPackets uses the same builder
 * for a table of malformed packets that decode must refuse. Further tests go through encode: they
 * cut its output short, compare the decoded message with the one that went in, and check what it
 * must reject.
 */
#include "p2p/discovery/mdns/dns_message.h"

#include <gtest/gtest.h>

#include <string>

namespace p2p::mdns {
namespace {

// Bytes written out by hand, so the tests do not depend on the encoder.
struct Packet {
  Bytes b;
  Packet& u8(uint8_t v) { b.push_back(v); return *this; }
  // High byte first, as DNS sends numbers: u16(0x8001) appends 80 01. u32 keeps the same order by
  // sending its upper half first.
  Packet& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
  Packet& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
  // Six 16-bit fields make 12 bytes, with the ID fixed at zero. The counts are not checked against
  // what follows, so a test can claim records that are not there.
  Packet& header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    return u16(0).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  Packet& label(std::string_view l) {
    u8(uint8_t(l.size()));
    b.insert(b.end(), l.begin(), l.end());
    return *this;
  }
  // The closing zero byte is the root label that ends a name, so "a.local" takes 2 + 6 + 1 = 9
  // bytes. A name that ends in a pointer has to be built from label and pointer instead.
  Packet& name(std::string_view dotted) {
    for (const auto& l : nameFromText(dotted)) label(l);
    return u8(0);
  }
  // The two top bits mark a pointer and the other 14 hold an offset from the start of the packet:
  // pointer(12) appends c0 0c.
  Packet& pointer(uint16_t to) { return u16(uint16_t(0xc000 | to)); }
  Packet& raw(const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); return *this; }
};

constexpr uint16_t kHeaderEnd = 12;

TEST(DnsMessage, DecodesAQueryWrittenByHand) {
  Packet p;
  // In a question the top bit of the class asks for a unicast reply, so 0x8001 must come back as
  // class IN with unicastResponse set.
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
  // The next two bytes hold the data length, so the PTR target starts two past the current end: 12
  // for the header, 17 for the name and 8 for type, class and TTL make 37, plus 2 gives 39.
  const uint16_t instance = uint16_t(p.b.size() + 2);
  p.u16(2 + 4).label("abc").pointer(service);
  p.pointer(instance).u16(TXT).u16(0x8001).u32(120).u16(6).label("k=v").label("x");
  p.pointer(instance).u16(SRV).u16(0x8001).u32(120).u16(6 + 4 + 2);
  // Zero priority and weight come before the port. The pointer skips "_svc" and "_udp", five bytes
  // each, and lands on "local" at 12 + 10 = 22, inside an earlier name.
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

struct BadCase {
  const char* what;
  Bytes packet;
};

// Each label has the legal maximum of 63 bytes, so only the total can be at fault: five labels
// make 5 * 64 + 1 = 321 bytes.
Bytes longName(size_t labels) {
  Packet p;
  for (size_t i = 0; i < labels; ++i) p.label(std::string(63, 'a'));
  return p.u8(0).b;
}

std::vector<BadCase> badPackets() {
  std::vector<BadCase> cases;
  cases.push_back({"header cut short", Bytes(11, 0)});
  // An empty record takes 11 bytes, so 300 of them need 3300 and the 4000 zeros do not run short.
  cases.push_back({"more records than the bound", Packet().header(0, 0, 300).raw(Bytes(4000, 0)).b});
  cases.push_back({"100 records claimed by a tiny packet", Packet().header(0x8000, 0, 100).u8(0).b});
  cases.push_back({"questions the packet cannot hold", Packet().header(0, 3, 0).name("a.local").u16(1).u16(1).b});
  cases.push_back({"pointer to itself", Packet().header(0, 1, 0).pointer(kHeaderEnd).u16(1).u16(1).b});
  // Each question here is six bytes, a pointer plus type and class, so the second starts at offset
  // 18. The first points there and the second points back to 12.
  cases.push_back({"pointer forward into a loop",
                   Packet().header(0, 2, 0).pointer(kHeaderEnd + 6).u16(1).u16(1).pointer(kHeaderEnd).u16(1).u16(1).b});
  cases.push_back({"pointer past the end", Packet().header(0, 1, 0).pointer(0x3fff).u16(1).u16(1).b});
  cases.push_back({"pointer cut in half", Packet().header(0, 1, 0).u8(0xc0).b});
  // A label pointing back to the start of its own name after one label:
  // each jump must land strictly before the previous one.
  cases.push_back({"loop through an earlier label",
                   Packet().header(0, 1, 0).label("a").pointer(kHeaderEnd).u16(1).u16(1).b});
  // 0x41 has the top bits 01, neither a plain length (00) nor a pointer (11). The 65 bytes after
  // it would satisfy a decoder that took it for a length.
  cases.push_back({"reserved label type", Packet().header(0, 1, 0).u8(0x41).raw(Bytes(0x41, 'a')).u8(0).u16(1).u16(1).b});
  cases.push_back({"name over 255 bytes", Packet().header(0, 1, 0).raw(longName(5)).u16(1).u16(1).b});
  cases.push_back({"label runs past the end", Packet().header(0, 1, 0).u8(20).raw(Bytes(5, 'a')).b});
  cases.push_back({"record data runs past the end",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(A).u16(1).u32(1).u16(10).raw({1, 2, 3, 4}).b});
  cases.push_back({"record header cut short", Packet().header(0x8000, 0, 1).name("a.local").u16(A).u16(1).u16(0).b});
  cases.push_back({"A record of five bytes",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(A).u16(1).u32(1).u16(5).raw({1, 2, 3, 4, 5}).b});
  cases.push_back({"AAAA record of four bytes",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(AAAA).u16(1).u32(1).u16(4).raw({1, 2, 3, 4}).b});
  // The name "b" takes three bytes. This record claims five and the next case claims two: a target
  // must fill its data exactly.
  cases.push_back({"PTR target shorter than its data length",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(PTR).u16(1).u32(1).u16(5).name("b").raw({0, 0}).b});
  cases.push_back({"PTR target running past its data length",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(PTR).u16(1).u32(1).u16(2).name("b").b});
  cases.push_back({"SRV too short for its fields",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(SRV).u16(1).u32(1).u16(4).u32(0).b});
  // The string claims five bytes where its record has two left. The eight zeros behind the record
  // make the packet itself long enough, so the check has to be against the record's end.
  cases.push_back({"TXT string runs past its record",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(TXT).u16(1).u32(1).u16(3).u8(5).raw({'a', 'b'}).raw(Bytes(8, 0)).b});
  // 3000 zero bytes are 3000 empty strings that fill the record exactly, so the lengths all agree
  // and the number of strings is what must be refused.
  cases.push_back({"TXT with thousands of strings",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(TXT).u16(1).u32(1).u16(3000).raw(Bytes(3000, 0)).b});
  cases.push_back({"bytes after the last record", Packet().header(0, 1, 0).name("a.local").u16(1).u16(1).u8(0).b});
  cases.push_back({"packet over 9000 bytes", Packet().header(0, 0, 0).raw(Bytes(9000, 0)).b});
  return cases;
}

TEST(DnsMessage, RejectsMalformedPackets) {
  for (const auto& c : badPackets()) {
    auto m = decode(c.packet);
    EXPECT_FALSE(m) << c.what;
  }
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
  // The header keeps its full counts while the end is cut off, so each prefix lacks something it
  // promised.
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
  // The starting 31 is the header (12), the question's name (15) and its type and class (4).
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
  // Shares ".Local" with the second name byte for byte but not with the first, so a pointer may
  // reach only the second.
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
  // A 64-byte label does not fit the six length bits, an empty label would read as the end of the
  // name, and five labels of 60 come to 5 * 61 + 1 = 306 bytes.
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
