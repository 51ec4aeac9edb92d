#pragma once
// Peer records: a peer's own signed list of listen addresses, ordered in
// time by a sequence number, carried in a signed envelope.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/record/envelope.h"

namespace p2p::record {

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
// The multicodec libp2p-peer-record (0x0301), written as its two bytes
// the way every libp2p implementation does.
inline constexpr std::array<uint8_t, 2> kPeerRecordPayloadType = {0x03, 0x01};
// Records announcing more addresses are refused as a whole.
inline constexpr size_t kMaxPeerRecordAddrs = 128;

inline constexpr std::string_view kErrRecordMalformed = "peer_record.malformed";
inline constexpr std::string_view kErrRecordWrongPeer = "peer_record.wrong_peer";

struct PeerRecord {
  PeerId peerId;
  uint64_t seq = 0;
  std::vector<Multiaddr> addrs;

  Bytes marshal() const;
  // Addresses this build cannot parse (a newer transport, say) are left
  // out rather than spoiling the record; `skippedAddrs` counts them.
  static Result<PeerRecord> unmarshal(BytesView payload, size_t* skippedAddrs = nullptr);
  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

// A verified record together with its envelope exactly as it was received
// or sealed, so it can be passed on to others unchanged.
struct SignedPeerRecord {
  PeerRecord record;
  Envelope envelope;
  Bytes encoded;
};

// Signs `record` with `key`; the record must name the key's own peer.
Result<SignedPeerRecord> sealPeerRecord(const crypto::PrivateKey& key, const PeerRecord& record);

// Checks the envelope's signature and payload type, decodes the record and
// checks that it names the peer whose key signed it.
Result<SignedPeerRecord> openPeerRecord(BytesView encodedEnvelope);

}  // namespace p2p::record
