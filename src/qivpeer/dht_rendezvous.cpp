/*
 * Adapts the DHT's provider records to the rendezvous interface: both calls turn the namespace
 * into the same key bytes, and the provider feed that comes back is wrapped so callers see only a
 * PeerFeed.
 */
#include "qivpeer/dht_rendezvous.h"

#include "p2p/protocols/kad/rendezvous_key.h"

namespace qiv {
namespace {

class ProviderFeed final : public PeerFeed {
 public:
  explicit ProviderFeed(std::shared_ptr<p2p::kad::PeerFeed> f) : f_(std::move(f)) {}
  p2p::Task<std::optional<p2p::PeerInfo>> next() override {
    // The copy lives in the coroutine frame, so the feed survives a suspended call even if this
    // object is destroyed meanwhile; the methods below do the same with `dht_`.
    auto f = f_;
    co_return co_await f->next();
  }

 private:
  std::shared_ptr<p2p::kad::PeerFeed> f_;
};

// Providers are kept under the key's multihash, as every libp2p DHT does.
p2p::Bytes keyOf(const std::string& ns) {
  auto mh = p2p::kad::rendezvousKey(ns).multihash();
  return p2p::Bytes(mh.begin(), mh.end());
}

}  // namespace

p2p::Task<p2p::Status> DhtRendezvous::advertise(p2p::Context ctx, std::string ns) {
  auto dht = dht_;
  co_return co_await dht->provide(std::move(ctx), keyOf(ns));
}

p2p::Task<p2p::Result<std::unique_ptr<PeerFeed>>> DhtRendezvous::findPeers(p2p::Context ctx, std::string ns,
                                                                           size_t limit) {
  auto dht = dht_;
  auto feed = co_await dht->findProviders(std::move(ctx), keyOf(ns), limit);
  if (!feed) co_return feed.error();
  co_return std::unique_ptr<PeerFeed>(std::make_unique<ProviderFeed>(std::move(*feed)));
}

}  // namespace qiv
