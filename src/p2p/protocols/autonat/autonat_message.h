#pragma once
// AutoNAT v1 messages: a DIAL request listing the addresses a peer wants
// dialled back, and the DIAL_RESPONSE with its status. Length-prefixed
// protobuf on a stream of kProtocolId.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/message_rules.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::autonat {

inline constexpr std::string_view kProtocolId = "/libp2p/autonat/1.0.0";

// Largest body read or written; a request with a few dozen addresses takes
// under 2 KiB.
inline constexpr size_t kMaxMessageSize = 8 * 1024;
// Addresses kept from a request; more are skipped (and never dialled).
inline constexpr size_t kMaxDialAddrs = 32;
inline constexpr size_t kMaxStatusText = 512;

inline constexpr std::string_view kErrMalformed = "autonat.malformed";
inline constexpr std::string_view kErrTooLarge = "autonat.too_large";
// A prefix for kMaxMessageSize takes two bytes; a third that does not end
// it means a length far past the limit.
inline constexpr MessageRules kMessageRules{"autonat", kErrMalformed, kErrTooLarge, kMaxMessageSize, 3};

enum class MessageType : uint8_t { Dial = 0, DialResponse = 1 };

enum class ResponseStatus : uint16_t {
  Ok = 0,
  DialError = 100,
  DialRefused = 101,
  BadRequest = 200,
  InternalError = 300,
};

struct Dial {
  Bytes peerId;  // as sent: the service checks it against the requester
  std::vector<Multiaddr> addrs;
  friend bool operator==(const Dial&, const Dial&) = default;
};

struct DialResponse {
  ResponseStatus status = ResponseStatus::InternalError;
  std::string statusText;
  std::optional<Multiaddr> addr;
  friend bool operator==(const DialResponse&, const DialResponse&) = default;
};

struct Message {
  MessageType type = MessageType::Dial;
  std::optional<Dial> dial;
  std::optional<DialResponse> response;
  friend bool operator==(const Message&, const Message&) = default;
};

struct DecodeNotes {
  size_t skippedAddrs = 0;  // unparsable, or past kMaxDialAddrs
};

Bytes encode(const Message& m);
// The body after its varint length; refused past kMaxMessageSize.
Result<Bytes> encodeFrame(const Message& m);

// Errors (kErrTooLarge, kErrMalformed): too many bytes, malformed protobuf,
// a known field of the wrong wire type, a missing or unknown type, a DIAL
// without its dial part, a DIAL_RESPONSE without its response part or with
// a missing or unknown status (read as OK, a missing status would let a
// broken server declare us public).
Result<Message> decode(BytesView body, DecodeNotes* notes = nullptr);

}  // namespace p2p::autonat
