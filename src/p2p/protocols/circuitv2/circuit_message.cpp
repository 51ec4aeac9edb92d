/*
 * Encodes circuit relay messages of the hop and stop kinds as protobuf bodies and decodes them
 * back. Encoding builds the nested peer, reservation and limit messages first, then the body,
 * which is framed under kMessageRules. Decoding runs both kinds through one template that takes
 * the field numbers as data and hands the fields it does not know to a callback. A field of the
 * wrong type or out of range fails the whole message.
 */
#include "p2p/protocols/circuitv2/circuit_message.h"

#include <limits>
#include <string>

#include "p2p/base/length_prefixed.h"
#include "p2p/base/protobuf.h"
#include "p2p/multiformats/addr_fields.h"

namespace p2p::circuitv2 {
namespace {

// These are the field numbers on the wire, so both ends must agree on them; changing one breaks
// the exchange with other peers.
enum HopField : uint32_t { kHopType = 1, kHopPeer = 2, kHopReservation = 3, kHopLimit = 4, kHopStatus = 5 };
enum StopField : uint32_t { kStopType = 1, kStopPeer = 2, kStopLimit = 3, kStopStatus = 4 };
enum PeerField : uint32_t { kPeerId = 1, kPeerAddrs = 2 };
enum ReservationField : uint32_t { kExpire = 1, kReservationAddrs = 2, kVoucher = 3 };
enum LimitField : uint32_t { kDuration = 1, kData = 2 };

Error malformed(const std::string& what) { return kMessageRules.malformed(what); }

p2p::Status expectType(const pb::Field& f, pb::WireType want) { return pb::expectType(f, want, kMessageRules); }

Bytes encodePeer(const Peer& p) {
  pb::Writer w;
  // An empty ID is left out, and decodePeer refuses a peer encoded that way.
  if (!p.id.empty()) w.bytesField(kPeerId, p.id.bytes());
  for (const auto& a : p.addrs) w.bytesField(kPeerAddrs, a.bytes());
  return w.take();
}

Bytes encodeReservation(const Reservation& r) {
  pb::Writer w;
  if (r.expire != 0) w.varintField(kExpire, r.expire);
  for (const auto& a : r.addrs) w.bytesField(kReservationAddrs, a.bytes());
  if (!r.voucher.empty()) w.bytesField(kVoucher, r.voucher);
  return w.take();
}

Bytes encodeLimit(const Limit& l) {
  pb::Writer w;
  if (l.duration != 0) w.varintField(kDuration, l.duration);
  if (l.data != 0) w.varintField(kData, l.data);
  return w.take();
}

// An address that is not kept raises a counter instead of an error, so one odd address does not
// cost the whole message.
void keepAddr(std::vector<Multiaddr>& list, BytesView bytes, size_t& seen, DecodeNotes& notes) {
  if (!keepBoundedAddr(list, bytes, seen, kMaxAddrs)) ++notes.skippedAddrs;
}

// A Peer whose ID is missing or not a peer ID is refused: it is the one
// thing a CONNECT needs.
Result<Peer> decodePeer(BytesView in, DecodeNotes& notes) {
  Peer p;
  // Declared outside the callback so that the count runs on across the repeated address fields.
  size_t seen = 0;
  P2P_TRY_STATUS(pb::forEachField(in, kMessageRules, "peer: ", [&](const pb::Field& field) -> Status {
    if (field.number == kPeerId) {
      P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
      auto id = PeerId::fromBytes(field.bytes);
      if (!id) return fail(malformed("peer: " + id.error().message));
      p.id = std::move(*id);
    } else if (field.number == kPeerAddrs) {
      P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
      keepAddr(p.addrs, field.bytes, seen, notes);
    }
    return {};
  }));
  if (p.id.empty()) return fail(malformed("peer without an ID"));
  return p;
}

Result<Reservation> decodeReservation(BytesView in, DecodeNotes& notes) {
  Reservation r;
  size_t seen = 0;
  P2P_TRY_STATUS(pb::forEachField(in, kMessageRules, "reservation: ", [&](const pb::Field& field) -> Status {
    switch (field.number) {
      case kExpire:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
        r.expire = field.varint;
        break;
      case kReservationAddrs:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        keepAddr(r.addrs, field.bytes, seen, notes);
        break;
      case kVoucher:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        // The bytes are copied out of the input view, and a repeated voucher replaces the earlier
        // one.
        r.voucher.assign(field.bytes.begin(), field.bytes.end());
        break;
      default:
        break;
    }
    return {};
  }));
  return r;
}

Result<Limit> decodeLimit(BytesView in) {
  Limit l;
  P2P_TRY_STATUS(pb::forEachField(in, kMessageRules, "limit: ", [&](const pb::Field& field) -> Status {
    if (field.number == kDuration) {
      P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
      // Compared before narrowing to 32 bits; otherwise 4294967296 would become 0, which
      // durationLimit reads as no limit.
      if (field.varint > std::numeric_limits<uint32_t>::max()) return fail(malformed("duration out of range"));
      l.duration = uint32_t(field.varint);
    } else if (field.number == kData) {
      P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
      l.data = field.varint;
    }
    return {};
  }));
  return l;
}

// Accepts any value that fits 32 bits without checking for a known code, so a code this program
// does not name still reaches the caller.
Result<StatusCode> decodeStatus(const pb::Field& field) {
  P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
  if (field.varint > std::numeric_limits<uint32_t>::max()) return fail(malformed("status out of range"));
  return StatusCode(uint32_t(field.varint));
}

// Where hop and stop messages keep the fields they share.
struct SharedFields {
  // The limit is field 4 in a hop message but 3 in a stop message, and the status 5 and 4, so
  // decodeMessage takes the numbers as values.
  uint32_t type, peer, limit, status;
};

// A hop or stop message: the fields both kinds have, the others handed to
// `more`, and the rules both follow (a known type, CONNECT with its peer,
// STATUS with its status).
template <class M, class Type, class More>
Status decodeMessage(BytesView body, M& m, std::string_view kind, Type largestType, SharedFields numbers,
                     DecodeNotes& notes, More more) {
  P2P_TRY_STATUS(kMessageRules.checkSize(body.size()));
  // Needed apart from m.type, which cannot show whether a type was sent at all.
  bool typed = false;
  P2P_TRY_STATUS(pb::forEachField(body, kMessageRules, "", [&](const pb::Field& field) -> Status {
    if (field.number == numbers.type) {
      P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
      // Compared before the cast, so an out-of-range number never becomes a Type.
      if (field.varint > uint8_t(largestType)) {
        return fail(malformed("unknown " + std::string(kind) + " message type " + std::to_string(field.varint)));
      }
      m.type = Type(field.varint);
      typed = true;
    } else if (field.number == numbers.peer) {
      P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
      auto p = decodePeer(field.bytes, notes);
      if (!p) return fail(p.error());
      // A repeated peer field replaces the earlier peer whole; the two are not merged.
      m.peer = std::move(*p);
    } else if (field.number == numbers.limit) {
      P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
      auto l = decodeLimit(field.bytes);
      if (!l) return fail(l.error());
      m.limit = *l;
    } else if (field.number == numbers.status) {
      auto st = decodeStatus(field);
      if (!st) return fail(st.error());
      m.status = *st;
    } else {
      return more(field);  // or a field added later
    }
    return {};
  }));
  // Which fields are required depends on the final type, and fields may arrive in any order, so
  // this is checked only once the whole body has been read.
  if (!typed) return fail(malformed(std::string(kind) + " message without a type"));
  if (m.type == Type::Connect && !m.peer) return fail(malformed("CONNECT without a peer"));
  if (m.type == Type::Status && !m.status) return fail(malformed("STATUS without a status"));
  return {};
}

}  // namespace

// A duration of zero means no limit and gives nullopt. Values above kLargestDurationInSeconds are
// taken as milliseconds: 90500, were it above that bound, gives (90500 + 999) / 1000 = 91 seconds.
// Widening to 64 bits keeps the added 999 from wrapping near the top of uint32_t.
std::optional<std::chrono::seconds> durationLimit(const Limit& limit) {
  if (limit.duration == 0) return std::nullopt;
  if (limit.duration > kLargestDurationInSeconds) {
    // Milliseconds, rounded up so a limit never reads as "none".
    return std::chrono::seconds((uint64_t(limit.duration) + 999) / 1000);
  }
  return std::chrono::seconds(limit.duration);
}

Bytes encode(const HopMessage& m) {
  pb::Writer w;
  // Written unconditionally, as decodeMessage refuses a message without a type.
  w.varintField(kHopType, uint8_t(m.type));
  if (m.peer) w.bytesField(kHopPeer, encodePeer(*m.peer));
  if (m.reservation) w.bytesField(kHopReservation, encodeReservation(*m.reservation));
  if (m.limit) w.bytesField(kHopLimit, encodeLimit(*m.limit));
  if (m.status) w.varintField(kHopStatus, uint32_t(*m.status));
  return w.take();
}

Bytes encode(const StopMessage& m) {
  pb::Writer w;
  w.varintField(kStopType, uint8_t(m.type));
  if (m.peer) w.bytesField(kStopPeer, encodePeer(*m.peer));
  if (m.limit) w.bytesField(kStopLimit, encodeLimit(*m.limit));
  if (m.status) w.varintField(kStopStatus, uint32_t(*m.status));
  return w.take();
}

Result<Bytes> encodeFrame(const HopMessage& m) { return frameMessage(encode(m), kMessageRules); }
Result<Bytes> encodeFrame(const StopMessage& m) { return frameMessage(encode(m), kMessageRules); }

Result<HopMessage> decodeHop(BytesView body, DecodeNotes* notes) {
  HopMessage m;
  // Collected locally and copied out only on success, so a failed decode leaves the caller's notes
  // untouched.
  DecodeNotes local;
  P2P_TRY_STATUS(decodeMessage(body, m, "hop", HopType::Status, {kHopType, kHopPeer, kHopLimit, kHopStatus}, local,
                               [&](const pb::Field& field) -> Status {
                                 // The reservation is the one field that only hop messages have;
                                 // returning success for the rest ignores unknown numbers.
                                 if (field.number != kHopReservation) return {};
                                 P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
                                 auto r = decodeReservation(field.bytes, local);
                                 if (!r) return fail(r.error());
                                 m.reservation = std::move(*r);
                                 return {};
                               }));
  if (notes) *notes = local;
  return m;
}

Result<StopMessage> decodeStop(BytesView body, DecodeNotes* notes) {
  StopMessage m;
  DecodeNotes local;
  // Stop messages have no field beyond the shared ones, so the callback accepts and ignores
  // whatever else arrives.
  P2P_TRY_STATUS(decodeMessage(body, m, "stop", StopType::Status, {kStopType, kStopPeer, kStopLimit, kStopStatus},
                               local, [](const pb::Field&) -> Status { return {}; }));
  if (notes) *notes = local;
  return m;
}

}  // namespace p2p::circuitv2
