#pragma once
// Where a rendezvous namespace lives in the DHT: a CIDv1 with the raw codec
// over the SHA2-256 multihash of the namespace's bytes. Providers are
// stored and asked for under the CID's multihash, as every libp2p DHT does
// (the same content under another codec meets at the same place).
#include <string_view>

#include "p2p/multiformats/cid.h"

namespace p2p::kad {

Cid rendezvousKey(std::string_view ns);

}  // namespace p2p::kad
