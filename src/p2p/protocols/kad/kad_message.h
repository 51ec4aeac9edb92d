#pragma once
// The DHT's one message type, used for every request and its answer, as
// length-prefixed protobuf on a stream of kProtocolId.
//
// Decoding is lenient where a peer's answer is still useful without the
// bad part (an address we cannot parse, a peer ID that is not one, entries
// past a list's bound are skipped and counted) and strict where the
// message itself is broken (malformed protobuf, a field of the wrong wire
// type, an unknown message type, too many bytes).
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/message_rules.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::kad {

// The largest body accepted and sent. Twenty peers with a few addresses
// each take 2-3 KiB; the largest record we store (a public key) about 1 KiB.
inline constexpr size_t kMaxMessageSize = 64 * 1024;
// Entries kept per peer list and addresses kept per peer; the rest of a
// longer list is skipped, so an answer naming thousands of peers costs
// one bounded decode and nothing after it.
inline constexpr size_t kMaxPeersPerList = 64;
inline constexpr size_t kMaxAddrsPerPeer = 16;
inline constexpr size_t kMaxKeySize = 512;

inline constexpr std::string_view kErrMalformed = "kad.malformed";
inline constexpr std::string_view kErrTooLarge = "kad.too_large";
inline constexpr MessageRules kMessageRules{"kad", kErrMalformed, kErrTooLarge, kMaxMessageSize};

enum class MessageType : uint8_t {
  PutValue = 0,
  GetValue = 1,
  AddProvider = 2,
  GetProviders = 3,
  FindNode = 4,
  Ping = 5,  // read for completeness; never sent, never answered
};

enum class ConnectionType : uint8_t { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };

struct Peer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::NotConnected;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct Record {
  Bytes key;
  Bytes value;
  std::string timeReceived;  // RFC 3339, set by whoever stored it
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  MessageType type = MessageType::PutValue;
  Bytes key;
  std::optional<Record> record;
  std::vector<Peer> closerPeers;
  std::vector<Peer> providerPeers;
  friend bool operator==(const Message&, const Message&) = default;
};

// What decoding left out: peers whose ID is not a peer ID, peers past
// kMaxPeersPerList, addresses unparsable or past kMaxAddrsPerPeer.
struct DecodeNotes {
  size_t skippedPeers = 0;
  size_t skippedAddrs = 0;
};

// The protobuf body, default values left out as proto3 writers do.
Bytes encode(const Message& m);
// The body after its length as an unsigned varint; refused past
// kMaxMessageSize.
Result<Bytes> encodeFrame(const Message& m);

// One body. Errors (ids kErrTooLarge, kErrMalformed): more than
// kMaxMessageSize bytes, malformed protobuf, a known field with the wrong
// wire type, an unknown message type, a key or record key over
// kMaxKeySize, a record that is not a Record message. The caller resets
// the stream on any of them.
Result<Message> decode(BytesView body, DecodeNotes* notes = nullptr);

}  // namespace p2p::kad
