#pragma once
// What this node knows about other peers: their addresses (each with a time
// to live), the protocols they announced, their public keys, their latest
// signed peer record and a little free-form metadata (agent version...).
//
// In memory and bounded: at most `maxPeers` peers, evicting the least
// recently updated peer that has no connection when a new one arrives, and
// at most `maxAddrsPerPeer` addresses per peer. Safe to use from several
// threads; every read returns a copy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/record/peer_record.h"

namespace p2p::peerstore {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// Address lifetimes. The connected one never expires by itself; when the
// last connection to a peer closes the host lowers it to "recently
// connected" with updateAddrTTLs, so the addresses are kept only a while.
inline constexpr Duration kPermanentAddrTTL = Duration::max();
inline constexpr Duration kConnectedAddrTTL = Duration::max() - Duration(1);
inline constexpr Duration kRecentlyConnectedAddrTTL = std::chrono::minutes(15);
inline constexpr Duration kTempAddrTTL = std::chrono::minutes(2);

inline constexpr std::string_view kErrFull = "peerstore.full";

struct Limits {
  size_t maxPeers = 10000;
  size_t maxAddrsPerPeer = 64;
  size_t maxProtocolsPerPeer = 256;
  size_t maxProtocolLength = 1024;
  size_t maxMetadataEntries = 16;
  size_t maxMetadataKeyLength = 64;
  size_t maxMetadataValueLength = 1024;
};

struct AddrInfo {
  Multiaddr addr;
  Duration ttl{};      // as last set, to find "connected" addresses again
  TimePoint expires{};  // TimePoint::max() for addresses that never expire
  bool certified = false;  // taken from the peer's own signed record
  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;
};

class PeerStore {
 public:
  using ClockFn = std::function<TimePoint()>;

  explicit PeerStore(Limits limits = {}, ClockFn clock = &Clock::now);

  // --- Addresses -----------------------------------------------------------
  // Addresses ending in /p2p/<peer> are stored without that suffix; those
  // naming another peer, and empty ones, are ignored. When a peer has too
  // many addresses the ones expiring soonest go first, uncertified before
  // certified.

  // Adds addresses, extending (never shortening) the lifetime of those
  // already known. A TTL of zero or less adds nothing.
  Status addAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, Duration ttl);
  // Sets the lifetime of these addresses, adding missing ones; a TTL of zero
  // or less removes them.
  Status setAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, Duration ttl);
  // Makes `addrs` the peer's whole set of certified (or of uncertified)
  // addresses, leaving the other kind alone.
  Status replaceAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, Duration ttl,
                      bool certified);
  // Gives every address whose TTL is `from` the TTL `to` (from now).
  void updateAddrTTLs(const PeerId& peer, Duration from, Duration to);
  void clearAddrs(const PeerId& peer);
  // Unexpired addresses, certified ones first, each group oldest first.
  std::vector<Multiaddr> addrs(const PeerId& peer) const;
  std::vector<AddrInfo> addrInfos(const PeerId& peer) const;
  std::vector<PeerId> peersWithAddrs() const;

  // --- Protocols -------------------------------------------------------------
  // Empty names and names over maxProtocolLength are ignored, and at most
  // maxProtocolsPerPeer are kept (the first ones given).
  Status setProtocols(const PeerId& peer, std::span<const std::string> protocols);
  Status addProtocols(const PeerId& peer, std::span<const std::string> protocols);
  void removeProtocols(const PeerId& peer, std::span<const std::string> protocols);
  // Sorted.
  std::vector<std::string> protocols(const PeerId& peer) const;
  // Those of `wanted` the peer announced, in the order of `wanted`.
  std::vector<std::string> supportsProtocols(const PeerId& peer,
                                             std::span<const std::string> wanted) const;
  std::optional<std::string> firstSupportedProtocol(const PeerId& peer,
                                                    std::span<const std::string> wanted) const;

  // --- Keys ------------------------------------------------------------------
  // Refuses a key whose peer ID is not `peer`.
  Status addPublicKey(const PeerId& peer, const crypto::PublicKey& key);
  // The stored key, or the one inlined in the peer ID itself.
  std::optional<crypto::PublicKey> publicKey(const PeerId& peer) const;

  // --- Signed peer records ---------------------------------------------------
  // Takes a verified record if it is newer (higher seq) than the one held:
  // it becomes the peer's certified addresses (with `ttl`) and its key is
  // stored. Returns whether it was taken.
  Result<bool> consumePeerRecord(const record::SignedPeerRecord& signedRecord, Duration ttl);
  std::optional<record::SignedPeerRecord> peerRecord(const PeerId& peer) const;
  std::optional<uint64_t> peerRecordSeq(const PeerId& peer) const;

  // --- Metadata --------------------------------------------------------------
  Status setMetadata(const PeerId& peer, std::string_view key, std::string_view value);
  std::optional<std::string> metadata(const PeerId& peer, std::string_view key) const;

  // --- Peers -----------------------------------------------------------------
  // Connected peers are never evicted.
  Status setConnected(const PeerId& peer, bool connected);
  bool isConnected(const PeerId& peer) const;
  bool contains(const PeerId& peer) const;
  std::vector<PeerId> peers() const;
  size_t size() const;
  void removePeer(const PeerId& peer);
  // Drops expired addresses, then peers with nothing left worth keeping
  // (no connection, address, key, record, protocol or metadata). Returns the
  // number of peers dropped.
  size_t collectGarbage();

  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    std::vector<AddrInfo> addrs;
    std::set<std::string, std::less<>> protocols;
    std::optional<crypto::PublicKey> key;
    std::optional<record::SignedPeerRecord> record;
    std::map<std::string, std::string, std::less<>> metadata;
    bool connected = false;
    uint64_t touched = 0;  // order of the last update, for eviction
  };

  // The peer's entry, created (evicting another peer if full) when missing.
  Result<Entry*> writable(const PeerId& peer);
  const Entry* find(const PeerId& peer) const;
  void touch(const PeerId& peer, Entry& e);
  void erase(const PeerId& peer);
  std::optional<Multiaddr> normalise(const PeerId& peer, const Multiaddr& addr) const;
  void upsertAddr(Entry& e, const Multiaddr& addr, Duration ttl, TimePoint now, bool certified,
                  bool extendOnly);
  void enforceAddrLimit(Entry& e);
  void pruneExpired(Entry& e, TimePoint now) const;
  void insertProtocols(Entry& e, std::span<const std::string> protocols);

  const Limits limits_;
  const ClockFn clock_;
  mutable std::mutex mu_;
  std::unordered_map<PeerId, Entry> peers_;
  // Peers without a connection, least recently updated first.
  std::set<std::pair<uint64_t, PeerId>> evictable_;
  uint64_t nextTouch_ = 0;
};

// now + ttl, saturating at TimePoint::max().
TimePoint expiryFor(TimePoint now, Duration ttl);

}  // namespace p2p::peerstore
