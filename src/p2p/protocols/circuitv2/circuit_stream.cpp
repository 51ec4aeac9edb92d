#include "p2p/protocols/circuitv2/circuit_stream.h"

#include <array>

namespace p2p::circuitv2 {

Task<Result<Bytes>> readMessageBody(ByteReader& r) {
  uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    // A length of kMaxMessageSize fits in two varint bytes; a third byte
    // with the high bit set already means too large.
    if (shift > 14) co_return Error(kErrTooLarge, "circuit message: length prefix too long");
    std::array<uint8_t, 1> b{};
    if (auto st = co_await readFull(r, b); !st) {
      if (shift > 0 && st.error().id == eofError().id) co_return unexpectedEofError();
      co_return st.error();
    }
    len |= uint64_t(b[0] & 0x7f) << shift;
    if ((b[0] & 0x80) == 0) break;
  }
  if (len > kMaxMessageSize)
    co_return Error(kErrTooLarge, "circuit message of " + std::to_string(len) + " bytes");
  Bytes body(len);
  if (len > 0) {
    if (auto st = co_await readFull(r, body); !st) {
      if (st.error().id == eofError().id) co_return unexpectedEofError();
      co_return st.error();
    }
  }
  co_return body;
}

Task<Result<HopMessage>> readHop(ByteReader& r, DecodeNotes* notes) {
  auto body = co_await readMessageBody(r);
  if (!body) co_return body.error();
  co_return decodeHop(*body, notes);
}

Task<Result<StopMessage>> readStop(ByteReader& r, DecodeNotes* notes) {
  auto body = co_await readMessageBody(r);
  if (!body) co_return body.error();
  co_return decodeStop(*body, notes);
}

Task<Status> writeHop(ByteWriter& w, const HopMessage& m) {
  auto frame = encodeFrame(m);
  if (!frame) co_return frame.error();
  co_return co_await writeAll(w, *frame);
}

Task<Status> writeStop(ByteWriter& w, const StopMessage& m) {
  auto frame = encodeFrame(m);
  if (!frame) co_return frame.error();
  co_return co_await writeAll(w, *frame);
}

HopMessage hopStatus(StatusCode code) {
  HopMessage m;
  m.type = HopType::Status;
  m.status = code;
  return m;
}

StopMessage stopStatus(StatusCode code) {
  StopMessage m;
  m.type = StopType::Status;
  m.status = code;
  return m;
}

std::string statusName(StatusCode code) {
  switch (code) {
    case StatusCode::Ok: return "OK";
    case StatusCode::ReservationRefused: return "RESERVATION_REFUSED";
    case StatusCode::ResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case StatusCode::PermissionDenied: return "PERMISSION_DENIED";
    case StatusCode::ConnectionFailed: return "CONNECTION_FAILED";
    case StatusCode::NoReservation: return "NO_RESERVATION";
    case StatusCode::MalformedMessage: return "MALFORMED_MESSAGE";
    case StatusCode::UnexpectedMessage: return "UNEXPECTED_MESSAGE";
    default: return "status " + std::to_string(uint32_t(code));
  }
}

}  // namespace p2p::circuitv2
