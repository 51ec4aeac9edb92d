/*
 * Converts content identifiers between text, bytes and a checked set of version, codec and
 * multihash. Reading runs from parse to bytes and then into v0 or v1, the two places where the
 * multihash is validated and the object is filled, so both input forms obey the same rules.
 * Writing reverses this: bytes() builds the binary form and toString encodes it.
 */
#include "p2p/multiformats/cid.h"

#include "p2p/multiformats/base_x.h"
#include "p2p/multiformats/multihash.h"
#include "p2p/multiformats/varint.h"

namespace p2p {
namespace {

// Two one-byte header fields (hash code and digest length) plus the 32-byte digest, 34 bytes in
// all.
constexpr size_t kV0Size = 2 + multihash::kSha2_256Size;
constexpr size_t kV0TextSize = 46;

}  // namespace

Result<Cid> Cid::v0(BytesView mh) {
  auto view = multihash::decode(mh);
  if (!view) return view.error().wrap("CIDv0");
  if (view->code != multihash::kSha2_256) return fail("CIDv0: multihash must be sha2-256");
  Cid c;
  c.version_ = 0;
  c.codec_ = multicodec::kDagPb;
  c.mh_.assign(mh.begin(), mh.end());
  return c;
}

Result<Cid> Cid::v1(uint64_t codec, BytesView mh) {
  if (codec > varint::kMaxValue) return fail("CID: codec out of range");
  auto view = multihash::decode(mh);
  if (!view) return view.error().wrap("CID");
  Cid c;
  c.version_ = 1;
  c.codec_ = codec;
  c.mh_.assign(mh.begin(), mh.end());
  return c;
}

Result<Cid> Cid::fromBytes(BytesView in) {
  // A v0 CID is a bare sha2-256 multihash, told apart by its first byte
  // (0x12 is no valid CID version).
  if (in.size() == kV0Size && in[0] == multihash::kSha2_256 && in[1] == multihash::kSha2_256Size) {
    return v0(in);
  }
  // The varint reads consume `rest` from the front, so what remains after version and codec is
  // exactly the multihash.
  BytesView rest = in;
  auto version = varint::take(rest);
  if (!version) return version.error().wrap("CID version");
  if (*version != 1) return fail("CID: unsupported version " + std::to_string(*version));
  auto codec = varint::take(rest);
  if (!codec) return codec.error().wrap("CID codec");
  return v1(*codec, rest);
}

Result<Cid> Cid::parse(std::string_view text) {
  if (text.size() == kV0TextSize && text.substr(0, 2) == "Qm") {
    auto mh = base58btcDecode(text);
    if (!mh) return mh.error().wrap("CIDv0");
    return v0(*mh);
  }
  auto bytes = multibaseDecode(text);
  if (!bytes) return bytes.error().wrap("CID");
  // A v0 CID has no multibase form.
  if (!bytes->empty() && (*bytes)[0] == multihash::kSha2_256) return fail("CID: multibase-encoded CIDv0");
  // The refusal above must come first, because fromBytes would accept those 34 bytes as v0.
  return fromBytes(*bytes);
}

Bytes Cid::bytes() const {
  if (version_ == 0) return mh_;
  Bytes out;
  varint::append(out, 1);
  varint::append(out, codec_);
  append(out, mh_);
  return out;
}

std::string Cid::toString() const {
  return version_ == 0 ? base58btcEncode(mh_) : toString(Multibase::Base32);
}

std::string Cid::toString(Multibase base) const {
  // The requested base has no effect on v0, which has just one text form.
  if (version_ == 0) return base58btcEncode(mh_);
  return multibaseEncode(base, bytes());
}

}  // namespace p2p
