/*
 * Encodes fields by appending varints and raw bytes to one buffer, and decodes them by moving a
 * position through borrowed input. next() reads a tag, then the value its low three bits select,
 * and moves on only after each part has parsed. Length-delimited fields are views into the input,
 * which must outlive them.
 */
#include "p2p/base/protobuf.h"

namespace p2p::pb {

void Writer::rawVarint(uint64_t v) {
  // Seven bits go out per byte, lowest first, the top bit set while more follow: 300 becomes 0xAC
  // 0x02.
  while (v >= 0x80) {
    out_.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out_.push_back(uint8_t(v));
}

void Writer::tag(uint32_t field, WireType type) { rawVarint(uint64_t(field) << 3 | uint8_t(type)); }

void Writer::varintField(uint32_t field, uint64_t value) {
  tag(field, WireType::Varint);
  rawVarint(value);
}

void Writer::bytesField(uint32_t field, BytesView value) {
  tag(field, WireType::Len);
  rawVarint(value.size());
  raw(value);
}

std::optional<std::pair<uint64_t, size_t>> readVarint(BytesView in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < 10; ++i) {
    uint8_t b = in[i];
    // The tenth byte is shifted by 63, which leaves room for a single bit.
    if (i == 9 && b > 1) return std::nullopt;  // more than 64 bits
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return std::pair{v, i + 1};
  }
  return std::nullopt;
}

Result<std::optional<Field>> Reader::next() {
  if (pos_ >= in_.size()) return std::optional<Field>{};
  auto t = readVarint(in_.subspan(pos_));
  if (!t) return fail("protobuf: malformed field tag");
  pos_ += t->second;
  Field f;
  // Checked while still 64 bits wide, because the cast below could turn an oversized number into a
  // valid one.
  if ((t->first >> 3) == 0 || (t->first >> 3) > 0x1fffffff) return fail("protobuf: invalid field number");
  f.number = uint32_t(t->first >> 3);
  switch (t->first & 7) {
    case 0: {
      auto v = readVarint(in_.subspan(pos_));
      if (!v) return fail("protobuf: truncated varint");
      pos_ += v->second;
      f.type = WireType::Varint;
      f.varint = v->first;
      break;
    }
    case 1:
    case 5: {
      size_t n = (t->first & 7) == 1 ? 8 : 4;
      if (in_.size() - pos_ < n) return fail("protobuf: truncated fixed-width field");
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v |= uint64_t(in_[pos_ + i]) << (8 * i);
      pos_ += n;
      f.type = n == 8 ? WireType::Fixed64 : WireType::Fixed32;
      f.varint = v;
      break;
    }
    case 2: {
      auto len = readVarint(in_.subspan(pos_));
      if (!len) return fail("protobuf: truncated length");
      pos_ += len->second;
      // Comparing with the remainder avoids pos_ + length, which a huge length could wrap around.
      if (len->first > in_.size() - pos_) return fail("protobuf: length exceeds message");
      f.type = WireType::Len;
      f.bytes = in_.subspan(pos_, size_t(len->first));
      pos_ += size_t(len->first);
      break;
    }
    default:
      return fail("protobuf: unsupported wire type");
  }
  return std::optional<Field>{f};
}

Status expectType(const Field& f, WireType want, const MessageRules& rules) {
  if (f.type != want) return fail(rules.malformed("field " + std::to_string(f.number) + " has the wrong wire type"));
  return {};
}

}  // namespace p2p::pb
