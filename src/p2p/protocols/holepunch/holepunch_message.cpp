#include "p2p/protocols/holepunch/holepunch_message.h"

#include <string>

#include "p2p/base/length_prefixed.h"
#include "p2p/base/protobuf.h"
#include "p2p/multiformats/addr_fields.h"

namespace p2p::holepunch {
namespace {

enum Field : uint32_t { kType = 1, kObsAddrs = 2 };

Error malformed(const std::string& what) { return kMessageRules.malformed(what); }

}  // namespace

Bytes encode(const Message& m) {
  pb::Writer w;
  w.varintField(kType, uint16_t(m.type));
  for (const auto& a : m.obsAddrs) w.bytesField(kObsAddrs, a.bytes());
  return w.take();
}

Result<Bytes> encodeFrame(const Message& m) { return frameMessage(encode(m), kMessageRules); }

Result<Message> decode(BytesView body, DecodeNotes* notes) {
  P2P_TRY_STATUS(kMessageRules.checkSize(body.size()));
  Message m;
  bool typed = false;
  size_t seen = 0;
  DecodeNotes local;
  P2P_TRY_STATUS(pb::forEachField(body, kMessageRules, "", [&](const pb::Field& field) -> Status {
    if (field.number == kType) {
      if (field.type != pb::WireType::Varint) return fail(malformed("type of the wrong wire type"));
      if (field.varint != uint16_t(MessageType::Connect) && field.varint != uint16_t(MessageType::Sync)) {
        return fail(malformed("unknown message type " + std::to_string(field.varint)));
      }
      m.type = MessageType(field.varint);
      typed = true;
    } else if (field.number == kObsAddrs) {
      if (field.type != pb::WireType::Len) return fail(malformed("address of the wrong wire type"));
      if (!keepBoundedAddr(m.obsAddrs, field.bytes, seen, kMaxObsAddrs)) ++local.skippedAddrs;
    }
    return {};
  }));
  if (!typed) return fail(malformed("message without a type"));
  if (notes) *notes = local;
  return m;
}

}  // namespace p2p::holepunch
