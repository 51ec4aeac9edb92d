#include "p2p/protocols/circuitv2/circuit_stream.h"

#include "p2p/base/length_prefixed.h"

namespace p2p::circuitv2 {

Task<Result<Bytes>> readMessageBody(ByteReader& r) { return readLengthPrefixed(r, kMessageRules); }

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
