#pragma once
// Content identifiers: CIDv0 (a bare sha2-256 multihash, "Qm..." in
// base58btc) and CIDv1 (<version 1><content codec><multihash>, in multibase).
#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/multibase.h"

namespace p2p {

namespace multicodec {
inline constexpr uint64_t kRaw = 0x55;
inline constexpr uint64_t kDagPb = 0x70;  // the codec every CIDv0 implies
inline constexpr uint64_t kLibp2pKey = 0x72;
}  // namespace multicodec

class Cid {
 public:
  // The binary form: a 34-byte sha2-256 multihash (v0) or a v1 CID.
  static Result<Cid> fromBytes(BytesView bytes);
  // The text form: "Qm" + 44 base58btc characters (v0) or a multibase v1.
  static Result<Cid> parse(std::string_view text);
  // A v0 CID needs a sha2-256 multihash; a v1 CID any valid multihash.
  static Result<Cid> v0(BytesView multihash);
  static Result<Cid> v1(uint64_t codec, BytesView multihash);

  int version() const { return version_; }
  uint64_t codec() const { return codec_; }
  const Bytes& multihash() const { return mh_; }
  Bytes bytes() const;
  // v0: base58btc without prefix; v1: base32 (or the base given).
  std::string toString() const;
  std::string toString(Multibase base) const;

  friend bool operator==(const Cid&, const Cid&) = default;

 private:
  int version_ = 1;
  uint64_t codec_ = multicodec::kRaw;
  Bytes mh_;
};

}  // namespace p2p
