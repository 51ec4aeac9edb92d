// DHT messages from peers: the decoder, and what a lookup, the provider
// store and our request handler do with whatever it lets through.
#include <cstddef>
#include <cstdint>

#include "p2p/multiformats/multihash.h"
#include "p2p/protocols/kad/kad_message.h"
#include "p2p/protocols/kad/lookup.h"
#include "p2p/protocols/kad/provider_store.h"
#include "p2p/protocols/kad/request_handler.h"

using namespace p2p;
using namespace p2p::kad;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeNotes notes;
  auto m = decode(BytesView(data, size), &notes);
  if (!m) return 0;
  if (m->closerPeers.size() > kMaxPeersPerList || m->providerPeers.size() > kMaxPeersPerList) __builtin_trap();
  for (const auto* list : {&m->closerPeers, &m->providerPeers}) {
    for (const auto& p : *list) {
      if (p.addrs.size() > kMaxAddrsPerPeer || p.id.empty()) __builtin_trap();
    }
  }
  // What we decode we can write again, and it reads back the same.
  auto again = decode(encode(*m));
  if (!again || !(*again == *m)) __builtin_trap();

  static const PeerId self = *PeerId::fromBytes(multihash::sha2_256(asBytes("self")));
  static const PeerId remote = *PeerId::fromBytes(multihash::sha2_256(asBytes("remote")));
  const TimePoint t0 = TimePoint{} + std::chrono::hours(1);

  // As the answer of a lookup's first request.
  for (LookupKind kind : {LookupKind::FindNode, LookupKind::GetProviders, LookupKind::GetValue}) {
    Lookup lookup(kind, m->key.empty() ? Bytes{1} : m->key, self, {Peer{remote, {}, {}}}, t0);
    auto reqs = lookup.poll(t0);
    if (reqs.size() != 1) __builtin_trap();
    lookup.onResponse(reqs[0].id, *m, t0);
    auto next = lookup.poll(t0);
    if (next.size() > kConcurrency) __builtin_trap();
    for (const auto& r : next) {
      if (r.peer == self) __builtin_trap();
    }
    (void)lookup.takeEvents();
  }

  // As an ADD_PROVIDER from `remote`.
  ProviderStore store;
  for (const auto& p : m->providerPeers) (void)store.add(m->key, remote, p, t0);
  if (store.size() > 1) __builtin_trap();  // only remote itself, once

  // As a request to our server.
  RoutingTable table(self);
  (void)table.answered(remote, t0);
  ValueStore values;
  RequestHandler handler(table, store, values, [](const PeerId&) { return std::vector<Multiaddr>{}; });
  auto answer = handler.answer(*m, remote, t0);
  if (answer && *answer && encodeFrame(**answer) && (*answer)->closerPeers.size() > kBucketSize) __builtin_trap();
  return 0;
}
