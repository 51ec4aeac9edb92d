// Identify messages from peers: the body decoder, the stream reader fed in
// pieces, and folding the result into a peer store.
#include <cstddef>
#include <cstdint>

#include "p2p/host/peerstore/peer_store.h"
#include "p2p/protocols/identify/identify_apply.h"
#include "p2p/protocols/identify/identify_message.h"
#include "p2p/protocols/identify/identify_reader.h"

using namespace p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size for the stream reader.
  size_t piece = size_t(data[0]) + 1;
  BytesView in(data + 1, size - 1);

  auto m = identify::decode(in);
  if (m) {
    // What we decode we can write again, and it reads back the same.
    auto again = identify::decode(identify::encode(*m));
    if (!again || !(*again == *m)) __builtin_trap();
  }

  identify::MessageReader reader;
  for (size_t at = 0; at < in.size() && reader.wantsMore(); at += piece) {
    (void)reader.feed(in.subspan(at, std::min(piece, in.size() - at)));
  }
  auto merged = reader.finish();
  if (merged) {
    if (merged->protocols.size() > identify::kMaxProtocols) __builtin_trap();
    if (merged->listenAddrs.size() > identify::kMaxListenAddrs) __builtin_trap();
    static const PeerId remote = [] {
      // The Ed25519 peer of the known-answer vectors, so messages carrying
      // its key and record get all the way through.
      auto id = PeerId::parse("12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV");
      return id ? *id : PeerId();
    }();
    peerstore::PeerStore store;
    (void)identify::applyToPeerStore(store, remote, *merged, peerstore::kConnectedAddrTTL);
    if (store.addrs(remote).size() > store.limits().maxAddrsPerPeer) __builtin_trap();
  }
  return 0;
}
