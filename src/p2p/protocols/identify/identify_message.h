#pragma once
// The identify message: what a peer tells about itself (its key, listen
// addresses, protocols, agent) and the address it sees us at. Sent on
// /ipfs/id/1.0.0 when asked, and on /ipfs/id/push/1.0.0 when it changes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/message_rules.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";

// Largest message body we accept. js-libp2p and go-libp2p accept only
// 8 KiB, so that is also the most we send.
inline constexpr size_t kMaxMessageSize = 64 * 1024;
inline constexpr size_t kMaxSendSize = 8 * 1024;
// A message announcing more entries than these is refused.
inline constexpr size_t kMaxProtocols = 256;
inline constexpr size_t kMaxListenAddrs = 256;

inline constexpr std::string_view kErrMalformed = "identify.malformed";
inline constexpr std::string_view kErrTooLarge = "identify.too_large";
inline constexpr MessageRules kMessageRules{"identify", kErrMalformed, kErrTooLarge, kMaxMessageSize};

struct Message {
  std::optional<std::string> protocolVersion;
  std::optional<std::string> agentVersion;
  std::optional<Bytes> publicKey;  // the protobuf PublicKey encoding
  std::vector<Multiaddr> listenAddrs;
  std::optional<Multiaddr> observedAddr;
  std::vector<std::string> protocols;
  std::optional<Bytes> signedPeerRecord;  // a signed envelope with a peer record

  friend bool operator==(const Message&, const Message&) = default;
};

// What decoding left out because it could not be used: multiaddrs this
// build cannot parse, protocol names and version strings that are empty
// or not UTF-8.
struct DecodeNotes {
  size_t skippedAddrs = 0;
  size_t skippedProtocols = 0;
  size_t skippedStrings = 0;
};

// The protobuf body.
Bytes encode(const Message& m);
// The body preceded by its length as an unsigned varint, as it goes on the
// stream; refused when the body exceeds kMaxSendSize.
Result<Bytes> encodeFrame(const Message& m);

// Decodes one body. Fails on malformed protobuf, a known field with the
// wrong wire type, more than kMaxMessageSize bytes, or more than
// kMaxProtocols / kMaxListenAddrs entries; skips unusable entries.
Result<Message> decode(BytesView body, DecodeNotes* notes = nullptr);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool isUtf8(std::string_view s);

}  // namespace p2p::identify
