#pragma once
// Provider records, in memory only: which peers said they provide a key.
//
// Everything is bounded, so that one peer announcing itself for many keys
// (or many peers for one key) costs a fixed amount of memory: providers
// per key, keys per provider and records overall. A full store refuses new
// records rather than evicting fresh ones. A full key does give up a record
// that its provider has stopped renewing: every node of a chain provides the
// one rendezvous key anew each cycle, so a record left unrenewed for many
// cycles is most likely a node gone away, and keeping it until its 48 hours
// run out would lock newcomers out of the key.
#include <map>
#include <unordered_map>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/protocols/kad/kad_message.h"
#include "p2p/protocols/kad/kad_protocol.h"

namespace p2p::kad {

struct ProviderLimits {
  // Sized for the rendezvous key, which every node of a chain provides.
  size_t perKey = 1024;
  size_t perProvider = 64;  // distinct keys one peer may provide
  size_t total = 16384;
  // How long a record lives without being renewed, and how long the
  // addresses that came with it are handed out (a provider's addresses
  // change sooner than what it provides).
  Duration recordLifetime = std::chrono::hours(48);
  Duration addressLifetime = std::chrono::minutes(30);
  // A record of a full key unrenewed this long may give way to a newcomer.
  Duration staleAfter = std::chrono::minutes(10);
};

enum class AddProviderOutcome { Added, Renewed, NotTheSender, BadKey, KeyFull, ProviderFull, StoreFull };

// The key as records are stored under it: a multihash as sent, or the
// multihash inside a CID. Refuses anything else.
Result<Bytes> providerKey(BytesView key);

class ProviderStore {
 public:
  explicit ProviderStore(ProviderLimits limits = {}) : limits_(limits) {}

  // One provider entry of an ADD_PROVIDER from `sender`: kept only when it
  // names the sender itself.
  AddProviderOutcome add(BytesView key, const PeerId& sender, const Peer& provider, TimePoint now);
  // Live providers of key, at most max, with addresses while those are
  // fresh. `from`: where to begin among them, wrapping round, so that a
  // server can hand successive askers different providers of a key that
  // has more than max (every node of a chain provides the one rendezvous
  // key, and each should meet more than the same first few).
  std::vector<Peer> providers(BytesView key, TimePoint now, size_t max = kBucketSize, size_t from = 0) const;
  // Drops expired records. Walks the whole store: call it from a timer.
  void expire(TimePoint now);

  size_t size() const { return total_; }
  size_t keysOf(const PeerId& provider) const;
  const ProviderLimits& limits() const { return limits_; }

 private:
  struct Entry {
    std::vector<Multiaddr> addrs;
    TimePoint expires;
    TimePoint addrsExpire;
  };
  using KeyText = std::string;  // key bytes as a map key
  void drop(const KeyText& key, const PeerId& provider);
  // Drops the least recently renewed record of a full key if it is stale.
  bool makeRoomIn(const KeyText& key, TimePoint now);

  ProviderLimits limits_;
  std::map<KeyText, std::map<PeerId, Entry>> byKey_;
  std::unordered_map<PeerId, size_t> keysPerProvider_;
  size_t total_ = 0;
  // A full store sweeps itself at most this often when asked for room.
  TimePoint lastSweep_{};
};

}  // namespace p2p::kad
