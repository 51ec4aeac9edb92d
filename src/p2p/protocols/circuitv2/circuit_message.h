#pragma once
// The hop and stop messages of Circuit Relay v2, as length-prefixed
// protobuf on streams of kHopProtocolId and kStopProtocolId.
//
// Decoding is strict about the message itself (malformed protobuf, a
// known field of the wrong wire type, a missing or unknown type, a CONNECT
// without its peer, a STATUS without its status, too many bytes) and
// lenient about address lists: an address we cannot parse, or one past a
// list's bound, is skipped and counted, because the rest of the message is
// still worth acting on.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/message_rules.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::circuitv2 {

// The largest body read or written: what go-libp2p and js-libp2p accept,
// so nothing we send is refused by them. A reservation with a dozen
// addresses and an Ed25519 voucher takes under 600 bytes.
inline constexpr size_t kMaxMessageSize = 4096;
// Addresses kept per Peer and per Reservation; the rest are skipped.
inline constexpr size_t kMaxAddrs = 16;

inline constexpr std::string_view kErrMalformed = "circuitv2.malformed";
inline constexpr std::string_view kErrTooLarge = "circuitv2.too_large";
// A length of kMaxMessageSize fits in two varint bytes; a third byte that
// does not end the prefix already means too large.
inline constexpr MessageRules kMessageRules{"circuit relay", kErrMalformed, kErrTooLarge, kMaxMessageSize, 3};

// Kept as the number on the wire: a status this build does not know is
// still carried (and is not OK).
enum class StatusCode : uint32_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};

struct Peer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct Reservation {
  uint64_t expire = 0;  // UNIX seconds
  std::vector<Multiaddr> addrs;
  Bytes voucher;  // a marshalled signed envelope; see voucher.h
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

// Both values are kept exactly as received; 0 means "no limit".
//
// `duration` is meant in seconds, but js-libp2p's relay writes
// milliseconds (120000 for two minutes). Read it through durationLimit(),
// never directly; the relay enforces the real limit either way, so a
// client uses this only to plan (for example not to start a long transfer).
struct Limit {
  uint32_t duration = 0;
  uint64_t data = 0;  // bytes in each direction
  friend bool operator==(const Limit&, const Limit&) = default;
};

// Values above one day cannot be seconds from any relay we know of (a
// relayed connection of more than a day defeats the point of a limit), so
// they are read as js's milliseconds.
inline constexpr uint32_t kLargestDurationInSeconds = 24 * 60 * 60;

// The duration limit as a time span, nullopt for "no limit".
std::optional<std::chrono::seconds> durationLimit(const Limit& limit);

enum class HopType : uint8_t { Reserve = 0, Connect = 1, Status = 2 };

struct HopMessage {
  HopType type = HopType::Reserve;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<StatusCode> status;
  friend bool operator==(const HopMessage&, const HopMessage&) = default;
};

enum class StopType : uint8_t { Connect = 0, Status = 1 };

struct StopMessage {
  StopType type = StopType::Connect;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<StatusCode> status;
  friend bool operator==(const StopMessage&, const StopMessage&) = default;
};

struct DecodeNotes {
  size_t skippedAddrs = 0;  // unparsable, empty, or past kMaxAddrs
};

// The protobuf bodies. The type is always written (RESERVE and stop's
// CONNECT are 0, and peers refuse a message without a type); other fields
// only when set.
Bytes encode(const HopMessage& m);
Bytes encode(const StopMessage& m);
// The body after its varint length; refused (kErrTooLarge) past
// kMaxMessageSize.
Result<Bytes> encodeFrame(const HopMessage& m);
Result<Bytes> encodeFrame(const StopMessage& m);

// One body. Errors (kErrTooLarge, kErrMalformed) as described at the top;
// a relay answers them with MALFORMED_MESSAGE, a client resets the stream.
Result<HopMessage> decodeHop(BytesView body, DecodeNotes* notes = nullptr);
Result<StopMessage> decodeStop(BytesView body, DecodeNotes* notes = nullptr);

}  // namespace p2p::circuitv2
