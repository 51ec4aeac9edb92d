/*
 * Turns DHT messages into protobuf bytes and back, with records and peers nested as
 * length-delimited fields. Encoding builds each nested part first and then embeds its bytes;
 * decoding walks the fields in arrival order and hands nested bytes to the record and peer
 * decoders. A wrong wire type on a known field fails the whole message, while a peer with an
 * unusable ID or beyond the list limit is dropped and counted in the notes.
 */
#include "p2p/protocols/kad/kad_message.h"

#include "p2p/base/length_prefixed.h"
#include "p2p/base/protobuf.h"
#include "p2p/multiformats/addr_fields.h"

namespace p2p::kad {
namespace {

enum MessageField : uint32_t { kType = 1, kKey = 2, kRecord = 3, kCloser = 8, kProviders = 9, kClusterLevel = 10 };
enum RecordField : uint32_t { kRecordKey = 1, kRecordValue = 2, kTimeReceived = 5 };
enum PeerField : uint32_t { kPeerId = 1, kPeerAddrs = 2, kConnection = 3 };

Error malformed(const std::string& what) { return kMessageRules.malformed(what); }

Status expectType(const pb::Field& f, pb::WireType want) { return pb::expectType(f, want, kMessageRules); }

Bytes encodeRecord(const Record& r) {
  pb::Writer w;
  if (!r.key.empty()) w.bytesField(kRecordKey, r.key);
  if (!r.value.empty()) w.bytesField(kRecordValue, r.value);
  if (!r.timeReceived.empty()) w.stringField(kTimeReceived, r.timeReceived);
  return w.take();
}

Bytes encodePeer(const Peer& p) {
  pb::Writer w;
  w.bytesField(kPeerId, p.id.bytes());
  for (const auto& a : p.addrs) w.bytesField(kPeerAddrs, a.bytes());
  if (p.connection != ConnectionType::NotConnected) w.varintField(kConnection, uint8_t(p.connection));
  return w.take();
}

Result<Record> decodeRecord(BytesView in) {
  Record r;
  P2P_TRY_STATUS(pb::forEachField(in, kMessageRules, "record: ", [&](const pb::Field& field) -> Status {
    // Unknown fields leave before the type check, because the three known ones share one wire type
    // and a newer field may use another.
    if (field.number != kRecordKey && field.number != kRecordValue && field.number != kTimeReceived) return {};
    P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
    if (field.number == kRecordKey) {
      if (field.bytes.size() > kMaxKeySize) return fail(malformed("record key too long"));
      r.key.assign(field.bytes.begin(), field.bytes.end());
    } else if (field.number == kRecordValue) {
      r.value.assign(field.bytes.begin(), field.bytes.end());
    } else {
      r.timeReceived = std::string(asText(field.bytes));
    }
    return {};
  }));
  return r;
}

// A peer entry, or nullopt when its ID is unusable (the entry is skipped,
// the message kept).
Result<std::optional<Peer>> decodePeer(BytesView in, DecodeNotes& notes) {
  Peer p;
  bool idOk = false;
  size_t addrsSeen = 0;
  P2P_TRY_STATUS(pb::forEachField(in, kMessageRules, "peer: ", [&](const pb::Field& field) -> Status {
    switch (field.number) {
      case kPeerId: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        auto id = PeerId::fromBytes(field.bytes);
        // When the ID field repeats, the last one decides: a bad ID after a good one still drops
        // the entry.
        idOk = bool(id);
        if (id) p.id = std::move(*id);
        break;
      }
      case kPeerAddrs: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        // addrsSeen lives outside the callback so that the count carries over from one address
        // field of this peer to the next.
        if (!keepBoundedAddr(p.addrs, field.bytes, addrsSeen, kMaxAddrsPerPeer)) ++notes.skippedAddrs;
        break;
      }
      case kConnection:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
        // A kind we do not know tells us nothing: the default.
        p.connection = field.varint <= 3 ? ConnectionType(field.varint) : ConnectionType::NotConnected;
        break;
      default:
        break;
    }
    return {};
  }));
  if (!idOk) return std::optional<Peer>{};
  return std::optional<Peer>{std::move(p)};
}

}  // namespace

Bytes encode(const Message& m) {
  pb::Writer w;
  // PutValue is left off the wire, so a decoded message without a type field keeps the default
  // type of Message. That default must stay PutValue for the two directions to agree.
  if (m.type != MessageType::PutValue) w.varintField(kType, uint8_t(m.type));
  if (!m.key.empty()) w.bytesField(kKey, m.key);
  if (m.record) w.bytesField(kRecord, encodeRecord(*m.record));
  for (const auto& p : m.closerPeers) w.bytesField(kCloser, encodePeer(p));
  for (const auto& p : m.providerPeers) w.bytesField(kProviders, encodePeer(p));
  return w.take();
}

Result<Bytes> encodeFrame(const Message& m) { return frameMessage(encode(m), kMessageRules); }

Result<Message> decode(BytesView body, DecodeNotes* notes) {
  P2P_TRY_STATUS(kMessageRules.checkSize(body.size()));
  Message m;
  DecodeNotes local;
  P2P_TRY_STATUS(pb::forEachField(body, kMessageRules, "", [&](const pb::Field& field) -> Status {
    switch (field.number) {
      case kType:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
        // The range check uses the full varint, before the cast to the enum, so a large number
        // cannot be narrowed into a valid type.
        if (field.varint > uint8_t(MessageType::Ping)) {
          return fail(malformed("unknown message type " + std::to_string(field.varint)));
        }
        m.type = MessageType(field.varint);
        break;
      case kKey:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        if (field.bytes.size() > kMaxKeySize) return fail(malformed("key too long"));
        m.key.assign(field.bytes.begin(), field.bytes.end());
        break;
      case kRecord: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        auto r = decodeRecord(field.bytes);
        if (!r) return fail(r.error());
        // A repeated record field replaces the earlier record whole; the two are not merged.
        m.record = std::move(*r);
        break;
      }
      case kCloser:
      case kProviders: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        auto& list = field.number == kCloser ? m.closerPeers : m.providerPeers;
        // The limit is checked before decoding, so surplus entries cost no parsing and a malformed
        // one among them does not fail the message. Each list has its own limit, but both add to
        // the same skip count.
        if (list.size() >= kMaxPeersPerList) {
          ++local.skippedPeers;
          break;
        }
        auto p = decodePeer(field.bytes, local);
        if (!p) return fail(p.error());
        if (*p) {
          list.push_back(std::move(**p));
        } else {
          ++local.skippedPeers;
        }
        break;
      }
      case kClusterLevel:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
        break;
      default:
        break;  // fields added later
    }
    return {};
  }));
  // Copied out only on success: when decoding fails, the caller's notes keep their former
  // contents.
  if (notes) *notes = local;
  return m;
}

}  // namespace p2p::kad
