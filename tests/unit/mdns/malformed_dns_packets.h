#pragma once
// DNS packets written out byte by byte, and the table of malformed ones
// the decoder must refuse. Shared by the decoder's tests and the codec
// benchmark, which runs the same table through libldns.
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/discovery/mdns/dns_message.h"

namespace p2p::mdns {

// Bytes written out by hand, so the tests do not depend on the encoder.
struct Packet {
  Bytes b;
  Packet& u8(uint8_t v) { b.push_back(v); return *this; }
  Packet& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
  Packet& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
  Packet& header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    return u16(0).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  Packet& label(std::string_view l) {
    u8(uint8_t(l.size()));
    b.insert(b.end(), l.begin(), l.end());
    return *this;
  }
  Packet& name(std::string_view dotted) {
    for (const auto& l : nameFromText(dotted)) label(l);
    return u8(0);
  }
  Packet& pointer(uint16_t to) { return u16(uint16_t(0xc000 | to)); }
  Packet& raw(const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); return *this; }
};

inline constexpr uint16_t kHeaderEnd = 12;

struct BadCase {
  const char* what;
  Bytes packet;
};

inline Bytes longName(size_t labels) {
  Packet p;
  for (size_t i = 0; i < labels; ++i) p.label(std::string(63, 'a'));
  return p.u8(0).b;
}

// A chain of `chain` pointers, each to the one before and the first to a
// root name, kept as an unknown record's data; then `records` records
// named by the chain's last pointer, so every name walks the whole chain
// and follows `chain` pointers.
inline Bytes pointerChain(size_t chain, size_t records) {
  Packet p;
  p.header(0x8000, 0, uint16_t(1 + records)).u8(0).u16(47).u16(1).u32(1).u16(uint16_t(1 + 2 * (chain - 1)));
  const uint16_t first = uint16_t(p.b.size());
  p.u8(0);
  for (size_t i = 1; i < chain; ++i) p.pointer(i == 1 ? first : uint16_t(first + 1 + 2 * (i - 2)));
  const uint16_t last = uint16_t(first + 1 + 2 * (chain - 2));
  for (size_t i = 0; i < records; ++i) p.pointer(last).u16(A).u16(1).u32(1).u16(4).u32(0);
  return p.b;
}

inline std::vector<BadCase> badPackets() {
  std::vector<BadCase> cases;
  cases.push_back({"header cut short", Bytes(11, 0)});
  cases.push_back({"more records than the bound", Packet().header(0, 0, 300).raw(Bytes(4000, 0)).b});
  cases.push_back({"100 records claimed by a tiny packet", Packet().header(0x8000, 0, 100).u8(0).b});
  cases.push_back({"questions the packet cannot hold", Packet().header(0, 3, 0).name("a.local").u16(1).u16(1).b});
  cases.push_back({"pointer to itself", Packet().header(0, 1, 0).pointer(kHeaderEnd).u16(1).u16(1).b});
  cases.push_back({"pointer forward into a loop",
                   Packet().header(0, 2, 0).pointer(kHeaderEnd + 6).u16(1).u16(1).pointer(kHeaderEnd).u16(1).u16(1).b});
  cases.push_back({"pointer past the end", Packet().header(0, 1, 0).pointer(0x3fff).u16(1).u16(1).b});
  cases.push_back({"pointer cut in half", Packet().header(0, 1, 0).u8(0xc0).b});
  // A label pointing back to the start of its own name after one label:
  // each jump must land strictly before the previous one.
  cases.push_back({"loop through an earlier label",
                   Packet().header(0, 1, 0).label("a").pointer(kHeaderEnd).u16(1).u16(1).b});
  cases.push_back({"name through more pointers than the bound", pointerChain(kMaxPointersPerName + 1, 1)});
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
  cases.push_back({"PTR target shorter than its data length",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(PTR).u16(1).u32(1).u16(5).name("b").raw({0, 0}).b});
  cases.push_back({"PTR target running past its data length",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(PTR).u16(1).u32(1).u16(2).name("b").b});
  cases.push_back({"SRV too short for its fields",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(SRV).u16(1).u32(1).u16(4).u32(0).b});
  cases.push_back({"TXT string runs past its record",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(TXT).u16(1).u32(1).u16(3).u8(5).raw({'a', 'b'}).raw(Bytes(8, 0)).b});
  cases.push_back({"TXT with thousands of strings",
                   Packet().header(0x8000, 0, 1).name("a.local").u16(TXT).u16(1).u32(1).u16(3000).raw(Bytes(3000, 0)).b});
  cases.push_back({"bytes after the last record", Packet().header(0, 1, 0).name("a.local").u16(1).u16(1).u8(0).b});
  cases.push_back({"packet over 9000 bytes", Packet().header(0, 0, 0).raw(Bytes(9000, 0)).b});
  return cases;
}

}  // namespace p2p::mdns
