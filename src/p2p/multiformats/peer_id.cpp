#include "p2p/multiformats/peer_id.h"

#include "p2p/multiformats/base_x.h"
#include "p2p/multiformats/cid.h"
#include "p2p/multiformats/multihash.h"

namespace p2p {
namespace {

// Encoded public keys up to this size are carried in the peer ID itself.
constexpr size_t kMaxInlinedKey = 42;
// The longest text of a valid peer ID is a CID of a 44-byte multihash, 76
// characters in base32; refusing longer text early keeps the quadratic
// base58 and base36 decoders cheap.
constexpr size_t kMaxPeerIdText = 128;

}  // namespace

Result<PeerId> PeerId::fromBytes(BytesView mh) {
  auto view = multihash::decode(mh);
  if (!view) return view.error().wrap("invalid peer ID");
  if (view->code == multihash::kIdentity) {
    // A longer key would have been hashed: refusing it keeps one ID per key.
    if (view->digest.size() > kMaxInlinedKey) {
      return fail("invalid peer ID: identity multihash of " + std::to_string(view->digest.size()) +
                  " bytes exceeds 42");
    }
    if (view->digest.empty()) return fail("invalid peer ID: empty identity multihash");
  } else if (view->code != multihash::kSha2_256) {
    return fail("invalid peer ID: multihash code " + std::to_string(view->code) +
                " is neither identity nor sha2-256");
  }
  PeerId id;
  id.mh_.assign(mh.begin(), mh.end());
  return id;
}

Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return fail("invalid peer ID: empty text");
  if (text.size() > kMaxPeerIdText) return fail("invalid peer ID: text longer than 128 characters");
  if (text[0] == '1' || text[0] == 'Q') {
    auto mh = base58btcDecode(text);
    if (!mh) return mh.error().wrap("invalid peer ID");
    return fromBytes(*mh);
  }
  auto cid = Cid::parse(text);
  if (!cid) return cid.error().wrap("invalid peer ID");
  if (cid->version() != 1 || cid->codec() != multicodec::kLibp2pKey) {
    return fail("invalid peer ID: CID codec is not libp2p-key");
  }
  return fromBytes(cid->multihash());
}

PeerId PeerId::fromPublicKeyEncoding(BytesView key) {
  PeerId id;
  id.mh_ = key.size() <= kMaxInlinedKey ? multihash::identity(key) : multihash::sha2_256(key);
  return id;
}

std::string PeerId::toBase58() const { return base58btcEncode(mh_); }

std::string PeerId::toCidBase32() const {
  if (mh_.empty()) return {};
  auto cid = Cid::v1(multicodec::kLibp2pKey, mh_);
  return cid ? cid->toString(Multibase::Base32) : std::string();
}

std::optional<BytesView> PeerId::inlinedPublicKey() const {
  if (mh_.empty()) return std::nullopt;
  auto view = multihash::decode(mh_);
  if (!view || view->code != multihash::kIdentity) return std::nullopt;
  return view->digest;
}

}  // namespace p2p
