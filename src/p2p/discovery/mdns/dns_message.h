#pragma once
// The DNS message format as multicast DNS uses it: header, questions and
// resource records, with the record types DNS-SD needs (PTR, SRV, TXT, A,
// AAAA) decoded and every other type kept as raw data.
//
// Hand-written rather than taken from libldns: every packet on UDP 5353
// comes from anyone on the link, and this decoder fixes its own bounds
// (records per message, strings per TXT, backward-only compression
// pointers) and checks that every record's data is exactly what its type
// says, with no allocation beyond what the packet holds. It works on
// std::string and std::vector, so nothing is freed by hand.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::mdns {

// A domain name as its labels, most specific first ("a", "_x", "local").
// Labels are raw bytes: DNS-SD instance names may hold dots and blanks.
using Name = std::vector<std::string>;

// "a.b.local" -> {"a", "b", "local"}; no escapes (our own names have none).
Name nameFromText(std::string_view dotted);
std::string nameText(const Name& n);
// DNS compares names without regard to ASCII case.
bool sameName(const Name& a, const Name& b);

enum RecordType : uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };
inline constexpr uint16_t classIN = 1;

// Wire limits (RFC 1035): a label of 63 bytes, a name of 255.
inline constexpr size_t kMaxLabel = 63;
inline constexpr size_t kMaxName = 255;
// Bounds this decoder sets for packets from the link. A multicast DNS
// packet is at most 9000 bytes (RFC 6762, section 17), so no honest
// message comes near these.
inline constexpr size_t kMaxPacket = 9000;
inline constexpr size_t kMaxRecords = 256;      // questions and records together
inline constexpr size_t kMaxTxtStrings = 128;   // strings in one TXT record

struct Question {
  Name name;
  uint16_t type = PTR;
  uint16_t cls = classIN;
  bool unicastResponse = false;  // the top bit of the class (QU)
  bool operator==(const Question&) const = default;
};

struct Srv {
  uint16_t priority = 0, weight = 0, port = 0;
  Name target;
  bool operator==(const Srv&) const = default;
};
struct Txt {
  std::vector<std::string> strings;
  bool operator==(const Txt&) const = default;
};
using Ip4 = std::array<uint8_t, 4>;
using Ip6 = std::array<uint8_t, 16>;
// Types this code does not read, as they came.
struct RawData {
  Bytes bytes;
  bool operator==(const RawData&) const = default;
};
// PTR data is a Name.
using RecordData = std::variant<Name, Srv, Txt, Ip4, Ip6, RawData>;

struct Record {
  Name name;
  uint16_t type = PTR;
  uint16_t cls = classIN;
  bool cacheFlush = false;  // the top bit of the class in a response
  uint32_t ttl = 0;
  RecordData data;
  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA, Z, rcode as on the wire
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  static constexpr uint16_t kResponse = 0x8000;       // QR
  static constexpr uint16_t kAuthoritative = 0x0400;  // AA
  bool isResponse() const { return flags & kResponse; }
  bool operator==(const Message&) const = default;
};

// Builders for the records this code sends.
Record ptrRecord(Name name, Name target, uint32_t ttl);
Record srvRecord(Name name, uint16_t port, Name target, uint32_t ttl);
Record txtRecord(Name name, std::vector<std::string> strings, uint32_t ttl);
Record aRecord(Name name, Ip4 ip, uint32_t ttl);
Record aaaaRecord(Name name, Ip6 ip, uint32_t ttl);

// Decodes one message. Errors: a packet larger than kMaxPacket, a header or
// record cut short, counts the packet cannot hold or above kMaxRecords, a
// label over 63 bytes, a name over 255, a compression pointer that does
// not point backwards into the message, a reserved label type, record data
// that is not exactly its type's length or form, a TXT record with more
// than kMaxTxtStrings strings, or bytes left after the last record. The
// caller drops the packet; nothing of it is kept.
Result<Message> decode(BytesView packet);

// Encodes a message, compressing names against earlier ones. Errors: a
// label that is empty or over 63 bytes, a name over 255, a TXT string over
// 255 bytes, record data over 65535 bytes or more than 65535 entries in a
// section.
Result<Bytes> encode(const Message& m);

// Bytes a record takes in a message without compression; what a packet
// builder uses to stay under a size.
size_t encodedSize(const Record& r);

}  // namespace p2p::mdns
