#include "p2p/protocols/holepunch/holepunch_message.h"

#include <string>

#include "p2p/base/protobuf.h"

namespace p2p::holepunch {
namespace {

enum Field : uint32_t { kType = 1, kObsAddrs = 2 };

Error malformed(const std::string& what) { return Error(kErrMalformed, "hole punch: " + what); }

Error tooLarge(size_t size) {
  return Error(kErrTooLarge, "hole punch: message of " + std::to_string(size) + " bytes exceeds the limit of " +
                                 std::to_string(kMaxMessageSize));
}

}  // namespace

Bytes encode(const Message& m) {
  pb::Writer w;
  w.varintField(kType, uint16_t(m.type));
  for (const auto& a : m.obsAddrs) w.bytesField(kObsAddrs, a.bytes());
  return w.take();
}

Result<Bytes> encodeFrame(const Message& m) {
  Bytes body = encode(m);
  if (body.size() > kMaxMessageSize) return fail(tooLarge(body.size()));
  pb::Writer w;
  w.rawVarint(body.size());
  w.raw(body);
  return w.take();
}

Result<Message> decode(BytesView body, DecodeNotes* notes) {
  if (body.size() > kMaxMessageSize) return fail(tooLarge(body.size()));
  Message m;
  bool typed = false;
  size_t seen = 0;
  DecodeNotes local;
  pb::Reader rd(body);
  for (;;) {
    auto f = rd.next();
    if (!f) return fail(malformed(f.error().message));
    if (!*f) break;
    const pb::Field& field = **f;
    if (field.number == kType) {
      if (field.type != pb::WireType::Varint) return fail(malformed("type of the wrong wire type"));
      if (field.varint != uint16_t(MessageType::Connect) && field.varint != uint16_t(MessageType::Sync)) {
        return fail(malformed("unknown message type " + std::to_string(field.varint)));
      }
      m.type = MessageType(field.varint);
      typed = true;
    } else if (field.number == kObsAddrs) {
      if (field.type != pb::WireType::Len) return fail(malformed("address of the wrong wire type"));
      if (++seen > kMaxObsAddrs) {
        ++local.skippedAddrs;
        continue;
      }
      auto a = Multiaddr::fromBytes(field.bytes);
      if (a && !a->empty()) {
        m.obsAddrs.push_back(std::move(*a));
      } else {
        ++local.skippedAddrs;
      }
    }
  }
  if (!typed) return fail(malformed("message without a type"));
  if (notes) *notes = local;
  return m;
}

}  // namespace p2p::holepunch
