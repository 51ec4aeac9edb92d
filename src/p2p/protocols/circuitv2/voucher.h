#pragma once
// Reservation vouchers: a relay's signed statement that it will relay for
// a peer until a time, carried in a signed envelope of its own domain and
// payload type so no other signed record can pass for one.
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::circuitv2 {

inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
// The multicodec libp2p-relay-rsvp (0x0302), as its two bytes.
inline constexpr std::array<uint8_t, 2> kVoucherPayloadType = {0x03, 0x02};

// Error identities besides the envelope's own (record::kErrMalformed,
// kErrBadSignature, kErrWrongType), which pass through unchanged.
inline constexpr std::string_view kErrVoucherMalformed = "voucher.malformed";
inline constexpr std::string_view kErrVoucherWrongRelay = "voucher.wrong_relay";
inline constexpr std::string_view kErrVoucherWrongPeer = "voucher.wrong_peer";
inline constexpr std::string_view kErrVoucherExpired = "voucher.expired";

using WallClock = std::chrono::system_clock;

struct Voucher {
  PeerId relay;
  PeerId peer;
  uint64_t expiration = 0;  // UNIX seconds

  // Canonical form: fields in number order, defaults left out.
  Bytes marshal() const;
  // Unknown fields are refused, as the canonical form has none; both peer
  // IDs must be present and well formed.
  static Result<Voucher> unmarshal(BytesView payload);
  friend bool operator==(const Voucher&, const Voucher&) = default;
};

// The marshalled envelope; `voucher.relay` must be `relayKey`'s own peer.
Result<Bytes> sealVoucher(const crypto::PrivateKey& relayKey, const Voucher& voucher);

// Opens a voucher from the reservation answer of `relay` and checks that
// the relay's key signed it for the voucher domain, that it names that
// relay and `self`, and that it has not expired at `now`.
Result<Voucher> openVoucher(BytesView envelope, const PeerId& relay, const PeerId& self, WallClock::time_point now);

}  // namespace p2p::circuitv2
