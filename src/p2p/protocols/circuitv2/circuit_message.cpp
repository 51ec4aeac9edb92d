#include "p2p/protocols/circuitv2/circuit_message.h"

#include <limits>
#include <string>

#include "p2p/base/protobuf.h"

namespace p2p::circuitv2 {
namespace {

enum HopField : uint32_t { kHopType = 1, kHopPeer = 2, kHopReservation = 3, kHopLimit = 4, kHopStatus = 5 };
enum StopField : uint32_t { kStopType = 1, kStopPeer = 2, kStopLimit = 3, kStopStatus = 4 };
enum PeerField : uint32_t { kPeerId = 1, kPeerAddrs = 2 };
enum ReservationField : uint32_t { kExpire = 1, kReservationAddrs = 2, kVoucher = 3 };
enum LimitField : uint32_t { kDuration = 1, kData = 2 };

Error malformed(const std::string& what) { return Error(kErrMalformed, "circuit relay: " + what); }

Error tooLarge(size_t size) {
  return Error(kErrTooLarge, "circuit relay: message of " + std::to_string(size) + " bytes exceeds the limit of " +
                                 std::to_string(kMaxMessageSize));
}

p2p::Status expectType(const pb::Field& f, pb::WireType want) {
  if (f.type != want) return fail(malformed("field " + std::to_string(f.number) + " has the wrong wire type"));
  return {};
}

Bytes encodePeer(const Peer& p) {
  pb::Writer w;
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

// Appends one address of a bounded list, or counts it as skipped.
void keepAddr(std::vector<Multiaddr>& list, BytesView bytes, size_t& seen, DecodeNotes& notes) {
  if (++seen > kMaxAddrs) {
    ++notes.skippedAddrs;
    return;
  }
  auto a = Multiaddr::fromBytes(bytes);
  if (a && !a->empty()) {
    list.push_back(std::move(*a));
  } else {
    ++notes.skippedAddrs;
  }
}

// A Peer whose ID is missing or not a peer ID is refused: it is the one
// thing a CONNECT needs.
Result<Peer> decodePeer(BytesView in, DecodeNotes& notes) {
  Peer p;
  size_t seen = 0;
  pb::Reader rd(in);
  for (;;) {
    auto f = rd.next();
    if (!f) return fail(malformed("peer: " + f.error().message));
    if (!*f) break;
    const pb::Field& field = **f;
    if (field.number == kPeerId) {
      P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
      auto id = PeerId::fromBytes(field.bytes);
      if (!id) return fail(malformed("peer: " + id.error().message));
      p.id = std::move(*id);
    } else if (field.number == kPeerAddrs) {
      P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
      keepAddr(p.addrs, field.bytes, seen, notes);
    }
  }
  if (p.id.empty()) return fail(malformed("peer without an ID"));
  return p;
}

Result<Reservation> decodeReservation(BytesView in, DecodeNotes& notes) {
  Reservation r;
  size_t seen = 0;
  pb::Reader rd(in);
  for (;;) {
    auto f = rd.next();
    if (!f) return fail(malformed("reservation: " + f.error().message));
    if (!*f) break;
    const pb::Field& field = **f;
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
        r.voucher.assign(field.bytes.begin(), field.bytes.end());
        break;
      default:
        break;
    }
  }
  return r;
}

Result<Limit> decodeLimit(BytesView in) {
  Limit l;
  pb::Reader rd(in);
  for (;;) {
    auto f = rd.next();
    if (!f) return fail(malformed("limit: " + f.error().message));
    if (!*f) break;
    const pb::Field& field = **f;
    if (field.number == kDuration) {
      P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
      if (field.varint > std::numeric_limits<uint32_t>::max()) return fail(malformed("duration out of range"));
      l.duration = uint32_t(field.varint);
    } else if (field.number == kData) {
      P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
      l.data = field.varint;
    }
  }
  return l;
}

Result<StatusCode> decodeStatus(const pb::Field& field) {
  P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
  if (field.varint > std::numeric_limits<uint32_t>::max()) return fail(malformed("status out of range"));
  return StatusCode(uint32_t(field.varint));
}

Result<Bytes> frame(Bytes body) {
  if (body.size() > kMaxMessageSize) return fail(tooLarge(body.size()));
  pb::Writer w;
  w.rawVarint(body.size());
  w.raw(body);
  return w.take();
}

}  // namespace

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

Result<Bytes> encodeFrame(const HopMessage& m) { return frame(encode(m)); }
Result<Bytes> encodeFrame(const StopMessage& m) { return frame(encode(m)); }

Result<HopMessage> decodeHop(BytesView body, DecodeNotes* notes) {
  if (body.size() > kMaxMessageSize) return fail(tooLarge(body.size()));
  HopMessage m;
  bool typed = false;
  DecodeNotes local;
  pb::Reader rd(body);
  for (;;) {
    auto f = rd.next();
    if (!f) return fail(malformed(f.error().message));
    if (!*f) break;
    const pb::Field& field = **f;
    switch (field.number) {
      case kHopType:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
        if (field.varint > uint8_t(HopType::Status)) {
          return fail(malformed("unknown hop message type " + std::to_string(field.varint)));
        }
        m.type = HopType(field.varint);
        typed = true;
        break;
      case kHopPeer: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        auto p = decodePeer(field.bytes, local);
        if (!p) return fail(p.error());
        m.peer = std::move(*p);
        break;
      }
      case kHopReservation: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        auto r = decodeReservation(field.bytes, local);
        if (!r) return fail(r.error());
        m.reservation = std::move(*r);
        break;
      }
      case kHopLimit: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        auto l = decodeLimit(field.bytes);
        if (!l) return fail(l.error());
        m.limit = *l;
        break;
      }
      case kHopStatus: {
        auto s = decodeStatus(field);
        if (!s) return fail(s.error());
        m.status = *s;
        break;
      }
      default:
        break;  // fields added later
    }
  }
  if (!typed) return fail(malformed("hop message without a type"));
  if (m.type == HopType::Connect && !m.peer) return fail(malformed("CONNECT without a peer"));
  if (m.type == HopType::Status && !m.status) return fail(malformed("STATUS without a status"));
  if (notes) *notes = local;
  return m;
}

Result<StopMessage> decodeStop(BytesView body, DecodeNotes* notes) {
  if (body.size() > kMaxMessageSize) return fail(tooLarge(body.size()));
  StopMessage m;
  bool typed = false;
  DecodeNotes local;
  pb::Reader rd(body);
  for (;;) {
    auto f = rd.next();
    if (!f) return fail(malformed(f.error().message));
    if (!*f) break;
    const pb::Field& field = **f;
    switch (field.number) {
      case kStopType:
        P2P_TRY_STATUS(expectType(field, pb::WireType::Varint));
        if (field.varint > uint8_t(StopType::Status)) {
          return fail(malformed("unknown stop message type " + std::to_string(field.varint)));
        }
        m.type = StopType(field.varint);
        typed = true;
        break;
      case kStopPeer: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        auto p = decodePeer(field.bytes, local);
        if (!p) return fail(p.error());
        m.peer = std::move(*p);
        break;
      }
      case kStopLimit: {
        P2P_TRY_STATUS(expectType(field, pb::WireType::Len));
        auto l = decodeLimit(field.bytes);
        if (!l) return fail(l.error());
        m.limit = *l;
        break;
      }
      case kStopStatus: {
        auto s = decodeStatus(field);
        if (!s) return fail(s.error());
        m.status = *s;
        break;
      }
      default:
        break;
    }
  }
  if (!typed) return fail(malformed("stop message without a type"));
  if (m.type == StopType::Connect && !m.peer) return fail(malformed("CONNECT without a peer"));
  if (m.type == StopType::Status && !m.status) return fail(malformed("STATUS without a status"));
  if (notes) *notes = local;
  return m;
}

}  // namespace p2p::circuitv2
