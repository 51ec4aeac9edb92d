#pragma once
// Signed envelopes: a payload, its type, the signer's public key and a
// signature that binds them to one purpose (the "domain"), so a signature
// made for one subsystem is never accepted by another.
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::record {

// Larger envelopes are refused before any parsing; a peer record with the
// most addresses we accept fits comfortably.
inline constexpr size_t kMaxEnvelopeSize = 64 * 1024;

// Identities of the errors callers may want to tell apart.
inline constexpr std::string_view kErrMalformed = "envelope.malformed";
inline constexpr std::string_view kErrBadSignature = "envelope.bad_signature";
inline constexpr std::string_view kErrWrongType = "envelope.wrong_payload_type";

struct Envelope {
  crypto::PublicKey publicKey;
  Bytes payloadType;
  Bytes payload;
  Bytes signature;

  // The protobuf encoding (public key, payload type, payload, signature).
  Bytes marshal() const;
  PeerId signer() const { return publicKey.peerId(); }
};

// What is signed: each of domain, payload type and payload preceded by its
// length as an unsigned varint.
Bytes signingInput(std::string_view domain, BytesView payloadType, BytesView payload);

Result<Envelope> seal(const crypto::PrivateKey& key, std::string_view domain, BytesView payloadType,
                      BytesView payload);

// Decodes an envelope without checking its signature: to look at, never to trust.
Result<Envelope> decodeEnvelope(BytesView encoded);

// Decodes an envelope and checks that its own public key signed it for
// `domain`, and that it carries `payloadType`.
Result<Envelope> open(BytesView encoded, std::string_view domain, BytesView payloadType);

}  // namespace p2p::record
