// Costs of what each new connection brings: decoding the peer's identify
// message, opening its signed peer record, storing it in a full peer store,
// and choosing connections to trim.
#include <benchmark/benchmark.h>

#include "p2p/host/peerstore/peer_store.h"
#include "p2p/net/connmgr/conn_manager.h"
#include "p2p/protocols/identify/identify_apply.h"
#include "p2p/protocols/identify/identify_self.h"
#include "p2p/record/peer_record.h"

using namespace p2p;

namespace {

// Makes a new random identity on every call, so a caller that needs the same peer twice has to
// keep the key it got.
crypto::PrivateKey key() { return *crypto::PrivateKey::generateEd25519(); }

// The key k must belong to the peer the message stands for, since identifyIntoFullStore files the
// message under k's peer ID. The eight addresses differ only in port, 4000 to 4007.
identify::Message sampleMessage(const crypto::PrivateKey& k) {
  identify::SelfDescription self;
  for (int i = 0; i < 8; ++i) self.listenAddrs.push_back(*Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(4000 + i)));
  for (int i = 0; i < 20; ++i) self.protocols.push_back("/app/protocol/" + std::to_string(i) + "/1.0.0");
  self.agentVersion = "qivpeer/0.1.0";
  self.recordSeq = 1;
  return *identify::describeSelf(k, self, Multiaddr::parse("/ip4/192.0.2.1/tcp/5000").value());
}

void identifyDecode(benchmark::State& state) {
  Bytes body = identify::encode(sampleMessage(key()));
  for (auto _ : state) benchmark::DoNotOptimize(identify::decode(body));
  state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}

void peerRecordOpen(benchmark::State& state) {
  // Copied out of the message, because the temporary that holds it is gone at the end of this
  // line.
  Bytes env = *sampleMessage(key()).signedPeerRecord;
  for (auto _ : state) benchmark::DoNotOptimize(record::openPeerRecord(env));
}

void peerRecordSeal(benchmark::State& state) {
  auto k = key();
  record::PeerRecord rec{k.peerId(), 1, {*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001")}};
  for (auto _ : state) benchmark::DoNotOptimize(record::sealPeerRecord(k, rec));
}

// Folding a fresh peer's identify into a store already at its peer limit,
// so that every call also evicts one.
void identifyIntoFullStore(benchmark::State& state) {
  peerstore::PeerStore store;
  // Keys and messages are made before the loop, so generating and signing them is not timed. The
  // loop then cycles through them: call 257 takes peer 0 again.
  const size_t distinct = 256;
  std::vector<std::pair<PeerId, identify::Message>> peers;
  for (size_t i = 0; i < distinct; ++i) {
    auto k = key();
    peers.emplace_back(k.peerId(), sampleMessage(k));
  }
  std::vector<Multiaddr> filler{*Multiaddr::parse("/ip4/10.0.0.9/tcp/1")};
  while (store.size() < store.limits().maxPeers) (void)store.addAddrs(key().peerId(), filler, std::chrono::hours(1));
  size_t i = 0;
  for (auto _ : state) {
    auto& [id, m] = peers[i++ % distinct];
    store.removePeer(id);  // a newcomer each time, not an update
    benchmark::DoNotOptimize(identify::applyToPeerStore(store, id, m, peerstore::kConnectedAddrTTL));
  }
  state.counters["peers"] = double(store.size());
}

void connmgrSelect(benchmark::State& state) {
  connmgr::ConnectionManager cm;
  // A fixed moment, not the real clock, gives every run the same ages. At 1000 hours past the
  // epoch it leaves room to subtract up to 119 minutes.
  const auto now = connmgr::Clock::time_point{} + std::chrono::hours(1000);
  std::vector<connmgr::ConnectionInfo> conns;
  for (int64_t i = 0; i < state.range(0); ++i) {
    PeerId p = key().peerId();
    // Tags, protection, age and direction follow different cycles, so they mix: connection 33 is
    // both tagged, with 33 % 7 = 5, and protected, while connection 1 is neither.
    if (i % 3 == 0) (void)cm.tagPeer(p, "dht", i % 7);
    if (i % 11 == 0) (void)cm.protect(p, "relay");
    conns.push_back({uint64_t(i), p, now - std::chrono::minutes(i % 120), connmgr::Direction(i % 2), size_t(i % 5)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(cm.selectToClose(conns, now));
}

}  // namespace

BENCHMARK(identifyDecode);
BENCHMARK(peerRecordOpen);
BENCHMARK(peerRecordSeal);
BENCHMARK(identifyIntoFullStore);
BENCHMARK(connmgrSelect)->Arg(64)->Arg(1024);
