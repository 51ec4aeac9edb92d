#pragma once
// A libp2p peer ID: the multihash of a node's encoded public key.
#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p {

class PeerId {
 public:
  PeerId() = default;  // the empty peer ID

  // From the binary multihash; checks that it is a well-formed identity or
  // sha2-256 multihash (sha2-256 digests must be 32 bytes).
  static Result<PeerId> fromBytes(BytesView multihash);
  // From either text form: a base58btc multihash ("12D3Koo...", "Qm...") or a
  // multibase CIDv1 with the libp2p-key codec ("bafzaa...").
  static Result<PeerId> parse(std::string_view text);
  // Identity multihash for encodings of at most 42 bytes, else sha2-256.
  static PeerId fromPublicKeyEncoding(BytesView marshalledPublicKey);

  bool empty() const { return mh_.empty(); }
  const Bytes& bytes() const { return mh_; }
  std::string toBase58() const;      // the canonical text form
  std::string toCidBase32() const;   // "b" + base32 CIDv1, codec libp2p-key
  std::string toString() const { return toBase58(); }
  // The encoded public key when the ID is an identity multihash.
  std::optional<BytesView> inlinedPublicKey() const;

  friend auto operator<=>(const PeerId&, const PeerId&) = default;
  friend bool operator==(const PeerId&, const PeerId&) = default;

 private:
  Bytes mh_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  size_t operator()(const p2p::PeerId& p) const noexcept {
    return std::hash<std::string_view>{}(p2p::asText(p.bytes()));
  }
};
