#pragma once
// The libp2p payload of Noise handshake messages 2 and 3:
//   NoiseHandshakePayload { bytes identity_key = 1; bytes identity_sig = 2;
//                           NoiseExtensions extensions = 4; }
//   NoiseExtensions { repeated bytes webtransport_certhashes = 1;
//                     repeated string stream_muxers = 2; }
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::noise {

// What the identity key signs: this text followed by the Noise static key.
inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

// Bounds on repeated fields of a received payload; real peers send a handful.
inline constexpr size_t kMaxListedMuxers = 32;
inline constexpr size_t kMaxCerthashes = 32;

struct NoiseExtensions {
  std::vector<Bytes> webtransportCerthashes;
  std::vector<std::string> streamMuxers;
  friend bool operator==(const NoiseExtensions&, const NoiseExtensions&) = default;
};

struct HandshakePayload {
  Bytes identityKey;  // a marshalled libp2p PublicKey
  Bytes identitySig;
  std::optional<NoiseExtensions> extensions;
  friend bool operator==(const HandshakePayload&, const HandshakePayload&) = default;
};

Bytes encodeHandshakePayload(const HandshakePayload& payload);
// Unknown fields are skipped; known fields of the wrong wire type, malformed
// protobuf and over-long lists are errors.
Result<HandshakePayload> decodeHandshakePayload(BytesView encoded);

// The muxer of inline negotiation: the first of the initiator's muxers, in
// its order of preference, that the responder also lists; nothing without
// overlap. (A js-libp2p initiator instead walks the responder's list, so
// the two agree only when one side lists a single muxer, as ours does by
// default.)
std::optional<std::string> chooseMuxer(const std::vector<std::string>& initiatorMuxers,
                                       const std::vector<std::string>& responderMuxers);

}  // namespace p2p::noise
