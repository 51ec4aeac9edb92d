#pragma once
// `rd`: rendezvous discovery over the DHT's provider records. A namespace
// lives under its rendezvous key; advertising provides this node under
// it, finding peers streams the key's providers.
#include <memory>

#include "p2p/protocols/kad/dht.h"
#include "qivpeer/discovery.h"

namespace qiv {

class DhtRendezvous final : public Rendezvous {
 public:
  explicit DhtRendezvous(std::shared_ptr<p2p::kad::Dht> dht) : dht_(std::move(dht)) {}

  p2p::Task<p2p::Status> advertise(p2p::Context ctx, std::string ns) override;
  p2p::Task<p2p::Result<std::unique_ptr<PeerFeed>>> findPeers(p2p::Context ctx, std::string ns,
                                                               size_t limit) override;

 private:
  std::shared_ptr<p2p::kad::Dht> dht_;
};

}  // namespace qiv
