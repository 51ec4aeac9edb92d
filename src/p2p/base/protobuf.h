#pragma once
// Protocol Buffers wire format, just enough for libp2p's messages (keys,
// Noise payloads, identify, signed envelopes, relay and DHT messages).
//
// Hand-written because Debian's libprotobuf would bring a code generator
// and an allocation-heavy runtime for a dozen tiny messages; the wire format
// itself is a handful of rules. The reader never allocates: it hands out
// views into the input, and every length is checked against what is left.
#include <cstdint>
#include <optional>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/message_rules.h"
#include "p2p/base/result.h"

namespace p2p::pb {

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

class Writer {
 public:
  void varintField(uint32_t field, uint64_t value);
  void bytesField(uint32_t field, BytesView value);
  void stringField(uint32_t field, std::string_view value) { bytesField(field, asBytes(value)); }
  // Appends a raw protobuf varint (also used for length-prefixed messages).
  void rawVarint(uint64_t value);
  void raw(BytesView b) { append(out_, b); }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void tag(uint32_t field, WireType type);
  Bytes out_;
};

struct Field {
  uint32_t number = 0;
  WireType type = WireType::Varint;
  uint64_t varint = 0;  // Varint, Fixed32, Fixed64
  BytesView bytes;      // Len
};

class Reader {
 public:
  explicit Reader(BytesView in) : in_(in) {}
  // The next field, nothing at the end of input, or an error for a malformed
  // tag, truncated value, length past the end, group or unknown wire type.
  Result<std::optional<Field>> next();
  bool done() const { return pos_ >= in_.size(); }

 private:
  BytesView in_;
  size_t pos_ = 0;
};

// Reads one protobuf varint (at most 10 bytes) at the front of `in`;
// returns the value and the bytes used, or nullopt when malformed/truncated.
std::optional<std::pair<uint64_t, size_t>> readVarint(BytesView in);

// Nothing when `f` has wire type `want`; a known field of another type is
// rules.malformed().
Status expectType(const Field& f, WireType want, const MessageRules& rules);

// Calls `visit` (returning Status) with each field of `in` in order and
// stops at its first failure. A field that does not parse fails as
// rules.malformed(), its reason after `context` ("peer: ", or empty).
template <class Visit>
Status forEachField(BytesView in, const MessageRules& rules, std::string_view context, Visit&& visit) {
  Reader rd(in);
  for (;;) {
    auto f = rd.next();
    if (!f) return fail(rules.malformed(std::string(context) + f.error().message));
    if (!*f) return {};
    if (Status st = visit(**f); !st) return st;
  }
}

}  // namespace p2p::pb
