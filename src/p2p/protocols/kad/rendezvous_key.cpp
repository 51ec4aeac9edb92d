#include "p2p/protocols/kad/rendezvous_key.h"

#include "p2p/multiformats/multihash.h"

namespace p2p::kad {

Cid rendezvousKey(std::string_view ns) {
  // A sha2-256 multihash is always a valid CIDv1 payload.
  return *Cid::v1(multicodec::kRaw, multihash::sha2_256(asBytes(ns)));
}

}  // namespace p2p::kad
