#include "p2p/protocols/kad/record_validator.h"

#include "p2p/crypto/keys.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::kad {
namespace {

Error invalid(const std::string& why) { return Error(kErrInvalidRecord, "kad: record refused: " + why); }

Result<PeerId> keyOwner(BytesView key) {
  std::string_view k = asText(key);
  if (k.substr(0, kPublicKeyNamespace.size()) != kPublicKeyNamespace) return fail(invalid("unsupported namespace"));
  auto id = PeerId::fromBytes(key.subspan(kPublicKeyNamespace.size()));
  if (!id) return fail(invalid("key does not end in a peer ID"));
  return *id;
}

}  // namespace

Status validateKey(BytesView key) {
  auto id = keyOwner(key);
  if (!id) return id.error();
  return {};
}

size_t selectRecord(BytesView key, std::span<const Bytes> values) {
  (void)key;
  (void)values;
  return 0;
}

Status validateRecord(BytesView key, BytesView value) {
  auto id = keyOwner(key);
  if (!id) return id.error();
  if (value.size() > crypto::kMaxPublicKeyMessage) return fail(invalid("value too large for a public key"));
  auto pub = crypto::PublicKey::unmarshal(value);
  if (!pub) return fail(invalid("value is not a public key"));
  // The peer ID is the hash (or inlined copy) of the key's encoding as
  // sent; compare with what the sender's exact bytes give.
  if (PeerId::fromPublicKeyEncoding(value) != *id) return fail(invalid("public key does not match the key's hash"));
  return {};
}

}  // namespace p2p::kad
