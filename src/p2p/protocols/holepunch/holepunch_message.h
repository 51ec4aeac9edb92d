#pragma once
// Direct Connection Upgrade through Relay: the CONNECT and SYNC messages
// two peers exchange over a relayed connection to time a simultaneous
// dial, as length-prefixed protobuf on a stream of kProtocolId.
#include <cstdint>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/message_rules.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::holepunch {

inline constexpr std::string_view kProtocolId = "/libp2p/dcutr";

// Larger bodies are refused, as every libp2p implementation does.
inline constexpr size_t kMaxMessageSize = 4096;
// Addresses kept from one message; each is a dial we would make, so a
// peer cannot make us dial hundreds at once. The rest are skipped.
inline constexpr size_t kMaxObsAddrs = 16;

inline constexpr std::string_view kErrMalformed = "holepunch.malformed";
inline constexpr std::string_view kErrTooLarge = "holepunch.too_large";
inline constexpr MessageRules kMessageRules{"hole punch", kErrMalformed, kErrTooLarge, kMaxMessageSize};

enum class MessageType : uint16_t { Connect = 100, Sync = 300 };

struct Message {
  MessageType type = MessageType::Connect;
  std::vector<Multiaddr> obsAddrs;
  friend bool operator==(const Message&, const Message&) = default;
};

struct DecodeNotes {
  size_t skippedAddrs = 0;  // unparsable, empty, or past kMaxObsAddrs
};

Bytes encode(const Message& m);
// The body after its varint length; refused (kErrTooLarge) past
// kMaxMessageSize.
Result<Bytes> encodeFrame(const Message& m);

// Errors (kErrTooLarge, kErrMalformed): too many bytes, malformed
// protobuf, a known field of the wrong wire type, a missing or unknown
// type. Which addresses are worth dialling is the caller's judgement.
Result<Message> decode(BytesView body, DecodeNotes* notes = nullptr);

}  // namespace p2p::holepunch
