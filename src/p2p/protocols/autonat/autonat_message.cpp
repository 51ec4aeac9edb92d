/*
 * Translates AutoNAT messages to and from protobuf by hand. Encoding builds nested messages from
 * the inside out, because a length-delimited field needs its finished bytes. Decoding walks the
 * fields at each level with a callback that checks the wire type, ignores unknown field numbers
 * and returns the first error, which stops the walk. Rules about required parts are checked after
 * the walk, since fields may come in any order.
 */
#include "p2p/protocols/autonat/autonat_message.h"

#include "p2p/base/length_prefixed.h"
#include "p2p/base/protobuf.h"
#include "p2p/multiformats/addr_fields.h"

namespace p2p::autonat {
namespace {

// Each message numbers its own fields, so the same number differs by level: 1 is the type in a
// message, the peer in a dial and the status in a response.
enum MessageField : uint32_t { kType = 1, kDial = 2, kDialResponse = 3 };
enum DialField : uint32_t { kPeer = 1 };
enum PeerInfoField : uint32_t { kPeerIdField = 1, kAddrs = 2 };
enum ResponseField : uint32_t { kStatus = 1, kStatusText = 2, kAddr = 3 };

Error malformed(const std::string& what) { return kMessageRules.malformed(what); }

Status expectType(const pb::Field& f, pb::WireType want) { return pb::expectType(f, want, kMessageRules); }

// Takes the full 64-bit value, to be checked before the cast to the 16-bit enum: 65536 would
// otherwise shrink to 0, which is Ok.
bool knownStatus(uint64_t v) { return v == 0 || v == 100 || v == 101 || v == 200 || v == 300; }

// Repeated fields merge: a later peer ID replaces an earlier one, while addresses add up across
// all peer entries. A dial without a peer yields an empty Dial, not an error.
Result<Dial> decodeDial(BytesView in, DecodeNotes& notes) {
  Dial d;
  P2P_TRY_STATUS(pb::forEachField(in, kMessageRules, "dial: ", [&](const pb::Field& peer) -> Status {
    if (peer.number != kPeer) return {};
    P2P_TRY_STATUS(expectType(peer, pb::WireType::Len));
    return pb::forEachField(peer.bytes, kMessageRules, "peer info: ", [&](const pb::Field& field) -> Status {
      if (field.number == kPeerIdField) {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        // An oversized ID fails the whole message, whereas an unusable address is merely skipped.
        if (field.bytes.size() > 256) return fail(malformed("peer ID too long"));
        d.peerId.assign(field.bytes.begin(), field.bytes.end());
      } else if (field.number == kAddrs) {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        // Only kept addresses count towards the bound.
        auto a = d.addrs.size() < kMaxDialAddrs ? usableAddr(field.bytes) : std::nullopt;
        if (a) {
          d.addrs.push_back(std::move(*a));
        } else {
          ++notes.skippedAddrs;
        }
      }
      return {};
    });
  }));
  return d;
}

Result<DialResponse> decodeResponse(BytesView in) {
  DialResponse r;
  bool haveStatus = false;
  P2P_TRY_STATUS(pb::forEachField(in, kMessageRules, "dial response: ", [&](const pb::Field& field) -> Status {
    switch (field.number) {
      case kStatus:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
        if (!knownStatus(field.varint)) return fail(malformed("unknown status " + std::to_string(field.varint)));
        r.status = ResponseStatus(field.varint);
        haveStatus = true;
        break;
      case kStatusText:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        // A longer text is cut to its first 512 bytes, not refused.
        r.statusText = std::string(asText(field.bytes.first(std::min(field.bytes.size(), kMaxStatusText))));
        break;
      case kAddr: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        // An address we cannot read leaves the answer's status standing.
        if (auto a = usableAddr(field.bytes)) r.addr = std::move(*a);
        break;
      }
      default:
        break;
    }
    return {};
  }));
  // The flag is needed because r.status starts as InternalError, which looks the same as a status
  // that was sent.
  if (!haveStatus) return fail(malformed("dial response without a status"));
  return r;
}

}  // namespace

// Applies no limit to size or address count; encodeFrame is where the message rules come in.
Bytes encode(const Message& m) {
  pb::Writer w;
  w.varintField(kType, uint8_t(m.type));
  if (m.dial) {
    pb::Writer peer;
    if (!m.dial->peerId.empty()) peer.bytesField(kPeerIdField, m.dial->peerId);
    for (const auto& a : m.dial->addrs) peer.bytesField(kAddrs, a.bytes());
    pb::Writer dial;
    dial.bytesField(kPeer, peer.bytes());
    w.bytesField(kDial, dial.bytes());
  }
  if (m.response) {
    pb::Writer r;
    r.varintField(kStatus, uint16_t(m.response->status));
    if (!m.response->statusText.empty()) r.stringField(kStatusText, m.response->statusText);
    if (m.response->addr) r.bytesField(kAddr, m.response->addr->bytes());
    w.bytesField(kDialResponse, r.bytes());
  }
  return w.take();
}

Result<Bytes> encodeFrame(const Message& m) { return frameMessage(encode(m), kMessageRules); }

// A repeated dial or response replaces the earlier one, but skipped addresses from every dial are
// added up in `local`. The caller's notes are written only on success and stay untouched after an
// error.
Result<Message> decode(BytesView body, DecodeNotes* notes) {
  P2P_TRY_STATUS(kMessageRules.checkSize(body.size()));
  Message m;
  DecodeNotes local;
  bool haveType = false;
  P2P_TRY_STATUS(pb::forEachField(body, kMessageRules, "", [&](const pb::Field& field) -> Status {
    switch (field.number) {
      case kType:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
        // Compared before narrowing to the 8-bit enum, where 256 would turn into 0 and pass for a
        // Dial.
        if (field.varint > 1) return fail(malformed("unknown message type " + std::to_string(field.varint)));
        m.type = MessageType(field.varint);
        haveType = true;
        break;
      case kDial: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        auto d = decodeDial(field.bytes, local);
        if (!d) return fail(d.error());
        m.dial = std::move(*d);
        break;
      }
      case kDialResponse: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        auto r = decodeResponse(field.bytes);
        if (!r) return fail(r.error());
        m.response = std::move(*r);
        break;
      }
      default:
        break;
    }
    return {};
  }));
  if (!haveType) return fail(malformed("message without a type"));
  // Only the part that belongs to the type is required; the other one, if present, is kept and not
  // rejected.
  if (m.type == MessageType::Dial && !m.dial) return fail(malformed("DIAL without a dial"));
  if (m.type == MessageType::DialResponse && !m.response) return fail(malformed("DIAL_RESPONSE without a response"));
  if (notes) *notes = local;
  return m;
}

}  // namespace p2p::autonat
