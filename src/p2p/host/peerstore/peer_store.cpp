/*
 * Keeps a bounded in-memory table of peers behind one mutex, which public methods hold while they
 * use the table and which the private helpers do not take themselves. Updates that may create a
 * peer go through writable, which finds or makes the entry, marks it as the latest updated and
 * evicts another peer if the table is full. The set evictable_ mirrors the table: it holds
 * {touched, peer} for exactly the entries that are not connected, so the two must change under the
 * same lock. Reads hide expired addresses but leave them stored; later writes or collectGarbage
 * remove them.
 */
#include "p2p/host/peerstore/peer_store.h"

#include <algorithm>

namespace p2p::peerstore {
namespace {

// Carries the kErrFull code, so a caller can tell a full store from the plain-text failures
// elsewhere in this class.
Error fullError(size_t maxPeers) {
  return Error(kErrFull, "peer store: full (" + std::to_string(maxPeers) +
                             " peers, all connected)");
}

}  // namespace

// Compares ttl with the room left before TimePoint::max(), because adding first could overflow.
// With now at 100 ticks, a ttl of 50 gives 150, while Duration::max() exceeds the room left and
// gives TimePoint::max().
TimePoint expiryFor(TimePoint now, Duration ttl) {
  if (ttl > TimePoint::max() - now) return TimePoint::max();
  return now + ttl;
}

PeerStore::PeerStore(Limits limits, ClockFn clock) : limits_(limits), clock_(std::move(clock)) {}

// --- internals ----------------------------------------------------------------

const PeerStore::Entry* PeerStore::find(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

// The touch number is part of the set's key, so the old pair has to be erased before the number
// changes; a stale pair left behind could later name this peer as the victim. nextTouch_ only
// grows, so the latest update sorts last. Connected peers get a new number without entering the
// set.
void PeerStore::touch(const PeerId& peer, Entry& e) {
  if (!e.connected) evictable_.erase({e.touched, peer});
  e.touched = nextTouch_++;
  if (!e.connected) evictable_.insert({e.touched, peer});
}

void PeerStore::erase(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // For a connected peer the set holds no such pair, and this erases nothing.
  evictable_.erase({it->second.touched, peer});
  peers_.erase(it);
}

// The pointer stays good while the lock is held and the peer is not erased, since unordered_map
// does not move its elements when it grows. Methods that must not create a peer or refresh its
// place in the eviction order look it up directly instead.
Result<PeerStore::Entry*> PeerStore::writable(const PeerId& peer) {
  if (peer.empty()) return fail("peer store: empty peer ID");
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // Only a new peer needs room. With maxPeers 2, a connected peer touched at 5 and an
    // unconnected one touched at 7, the set holds just the second, so that one goes although the
    // first is older. If both are connected, the call fails and changes nothing.
    if (peers_.size() >= limits_.maxPeers) {
      if (evictable_.empty()) return fail(fullError(limits_.maxPeers));
      PeerId victim = evictable_.begin()->second;  // a copy: erasing frees the original
      erase(victim);
    }
    it = peers_.emplace(peer, Entry{}).first;
    it->second.touched = nextTouch_++;
    // A new entry starts unconnected, so it belongs in the set at once; setConnected takes it out
    // again when the peer is being marked connected.
    evictable_.insert({it->second.touched, peer});
    return &it->second;
  }
  touch(peer, it->second);
  return &it->second;
}

// Only the last component is examined, so a /p2p/<id> in an earlier position stays part of the
// address. Dropping the suffix makes the forms with and without it compare equal, which keeps
// upsertAddr from storing the same address twice.
std::optional<Multiaddr> PeerStore::normalise(const PeerId& peer, const Multiaddr& addr) const {
  if (addr.empty()) return std::nullopt;
  auto [rest, last] = addr.splitLast();
  if (last && last->code() == proto::P2P) {
    auto id = addr.peerId();
    if (!id || *id != peer) return std::nullopt;
    if (rest.empty()) return std::nullopt;  // a bare /p2p/<id> says nothing about where
    return rest;
  }
  return addr;
}

// A known address is updated in place, so refreshing it does not change its position in the
// results. The certified mark can be switched on here but not off.
void PeerStore::upsertAddr(Entry& e, const Multiaddr& addr, Duration ttl, TimePoint now,
                           bool certified, bool extendOnly) {
  TimePoint expires = expiryFor(now, ttl);
  auto it = std::find_if(e.addrs.begin(), e.addrs.end(),
                         [&](const AddrInfo& a) { return a.addr == addr; });
  if (it == e.addrs.end()) {
    e.addrs.push_back(AddrInfo{addr, ttl, expires, certified});
    return;
  }
  it->certified = it->certified || certified;
  // With extendOnly, an address expiring at 100 ignores a new expiry of 80. The ttl is then left
  // alone too, so that it still belongs to the expiry actually in force.
  if (!extendOnly || expires > it->expires) {
    it->expires = expires;
    it->ttl = ttl;
  }
}

void PeerStore::enforceAddrLimit(Entry& e) {
  while (e.addrs.size() > limits_.maxAddrsPerPeer) {
    // The least worth keeping: uncertified before certified, then the one
    // that expires first.
    auto victim = std::min_element(e.addrs.begin(), e.addrs.end(), [](const AddrInfo& a, const AddrInfo& b) {
      // Uncertified sorts as smaller. With a limit of 2, a certified address expiring at 1 and
      // uncertified ones expiring at 5 and 9, the one at 5 is removed. On a tie min_element picks
      // the one earliest in the list.
      if (a.certified != b.certified) return !a.certified;
      return a.expires < b.expires;
    });
    e.addrs.erase(victim);
  }
}

void PeerStore::pruneExpired(Entry& e, TimePoint now) const {
  // An address whose expiry equals now counts as expired, which matches the expires > now test
  // used by the reads.
  std::erase_if(e.addrs, [&](const AddrInfo& a) { return a.expires <= now; });
}

void PeerStore::insertProtocols(Entry& e, std::span<const std::string> protocols) {
  for (const auto& p : protocols) {
    // The limit counts stored names: those skipped below take no slot, and a duplicate leaves the
    // size of the set unchanged.
    if (e.protocols.size() >= limits_.maxProtocolsPerPeer) break;
    if (p.empty() || p.size() > limits_.maxProtocolLength) continue;
    e.protocols.insert(p);
  }
}

// --- addresses ----------------------------------------------------------------

Status PeerStore::addAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, Duration ttl) {
  if (ttl <= Duration::zero()) return {};
  std::lock_guard lock(mu_);
  auto e = writable(peer);
  if (!e) return fail(e.error());
  TimePoint now = clock_();
  // Pruning comes before the upserts; otherwise a lapsed certified copy would be revived by an
  // uncertified add and keep its certified mark.
  pruneExpired(**e, now);
  for (const auto& a : addrs) {
    if (auto n = normalise(peer, a)) upsertAddr(**e, *n, ttl, now, false, true);
  }
  enforceAddrLimit(**e);
  return {};
}

Status PeerStore::setAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, Duration ttl) {
  std::lock_guard lock(mu_);
  // Removal looks the peer up directly, so it neither creates an entry nor refreshes an existing
  // one. Certified copies of the listed addresses go as well.
  if (ttl <= Duration::zero()) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return {};
    for (const auto& a : addrs) {
      auto n = normalise(peer, a);
      if (n) std::erase_if(it->second.addrs, [&](const AddrInfo& i) { return i.addr == *n; });
    }
    return {};
  }
  auto e = writable(peer);
  if (!e) return fail(e.error());
  TimePoint now = clock_();
  pruneExpired(**e, now);
  for (const auto& a : addrs) {
    // The last argument turns extendOnly off, so a shorter ttl really cuts the lifetime.
    if (auto n = normalise(peer, a)) upsertAddr(**e, *n, ttl, now, false, false);
  }
  enforceAddrLimit(**e);
  return {};
}

Status PeerStore::replaceAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, Duration ttl,
                               bool certified) {
  std::lock_guard lock(mu_);
  auto e = writable(peer);
  if (!e) return fail(e.error());
  TimePoint now = clock_();
  Entry& entry = **e;
  pruneExpired(entry, now);
  // The whole kind is cleared before anything is added, so a ttl of zero or less, or an empty
  // list, simply empties that kind.
  std::erase_if(entry.addrs, [&](const AddrInfo& a) { return a.certified == certified; });
  if (ttl > Duration::zero()) {
    for (const auto& a : addrs) {
      auto n = normalise(peer, a);
      if (!n) continue;
      // An address can only be one kind: a certified one supersedes the
      // uncertified copy, an uncertified one leaves a certified copy alone.
      auto it = std::find_if(entry.addrs.begin(), entry.addrs.end(),
                             [&](const AddrInfo& i) { return i.addr == *n; });
      if (it != entry.addrs.end()) {
        if (!certified) continue;
        entry.addrs.erase(it);
      }
      upsertAddr(entry, *n, ttl, now, certified, false);
    }
  }
  enforceAddrLimit(entry);
  return {};
}

void PeerStore::updateAddrTTLs(const PeerId& peer, Duration from, Duration to) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  TimePoint now = clock_();
  for (auto& a : it->second.addrs) {
    // The stored ttl is the value last set, not the time left, which is why a test for equality
    // finds the addresses. The new lifetime counts from now: going from kConnectedAddrTTL to 15
    // minutes at time T gives an expiry of T plus 15 minutes.
    if (a.ttl != from) continue;
    a.ttl = to;
    // Setting the expiry to now is enough to delete the address, because pruneExpired below drops
    // everything with expires <= now.
    a.expires = to <= Duration::zero() ? now : expiryFor(now, to);
  }
  pruneExpired(it->second, now);
}

// Only the addresses go; the key, signed record, protocols and metadata stay in the entry.
void PeerStore::clearAddrs(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it != peers_.end()) it->second.addrs.clear();
}

std::vector<AddrInfo> PeerStore::addrInfos(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  std::vector<AddrInfo> out;
  const Entry* e = find(peer);
  if (!e) return out;
  TimePoint now = clock_();
  for (const auto& a : e->addrs) {
    if (a.expires > now) out.push_back(a);
  }
  std::stable_partition(out.begin(), out.end(), [](const AddrInfo& a) { return a.certified; });
  return out;
}

std::vector<Multiaddr> PeerStore::addrs(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  // No lock is taken here because addrInfos takes it, and one thread must not lock a std::mutex
  // twice.
  for (auto& a : addrInfos(peer)) out.push_back(std::move(a.addr));
  return out;
}

std::vector<PeerId> PeerStore::peersWithAddrs() const {
  std::lock_guard lock(mu_);
  TimePoint now = clock_();
  std::vector<PeerId> out;
  for (const auto& [id, e] : peers_) {
    if (std::any_of(e.addrs.begin(), e.addrs.end(), [&](const AddrInfo& a) { return a.expires > now; })) {
      out.push_back(id);
    }
  }
  return out;
}

// --- protocols ----------------------------------------------------------------

Status PeerStore::setProtocols(const PeerId& peer, std::span<const std::string> protocols) {
  std::lock_guard lock(mu_);
  auto e = writable(peer);
  if (!e) return fail(e.error());
  (*e)->protocols.clear();
  insertProtocols(**e, protocols);
  return {};
}

Status PeerStore::addProtocols(const PeerId& peer, std::span<const std::string> protocols) {
  std::lock_guard lock(mu_);
  auto e = writable(peer);
  if (!e) return fail(e.error());
  insertProtocols(**e, protocols);
  return {};
}

void PeerStore::removeProtocols(const PeerId& peer, std::span<const std::string> protocols) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  for (const auto& p : protocols) it->second.protocols.erase(p);
}

std::vector<std::string> PeerStore::protocols(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(peer);
  if (!e) return {};
  return {e->protocols.begin(), e->protocols.end()};
}

std::vector<std::string> PeerStore::supportsProtocols(const PeerId& peer,
                                                      std::span<const std::string> wanted) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  const Entry* e = find(peer);
  if (!e) return out;
  for (const auto& p : wanted) {
    // The second test drops repeats in wanted: for a, b, a with both announced, the result is a,
    // b.
    if (e->protocols.contains(p) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::optional<std::string> PeerStore::firstSupportedProtocol(const PeerId& peer,
                                                             std::span<const std::string> wanted) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(peer);
  if (!e) return std::nullopt;
  for (const auto& p : wanted) {
    if (e->protocols.contains(p)) return p;
  }
  return std::nullopt;
}

// --- keys -----------------------------------------------------------------------

Status PeerStore::addPublicKey(const PeerId& peer, const crypto::PublicKey& key) {
  // The ID is worked out from the key itself, and a mismatch is refused before writable could
  // create or evict an entry for it.
  PeerId owner = key.peerId();
  if (owner != peer) {
    return fail("peer store: public key belongs to " + owner.toString() + ", not " + peer.toString());
  }
  std::lock_guard lock(mu_);
  auto e = writable(peer);
  if (!e) return fail(e.error());
  (*e)->key = key;
  return {};
}

std::optional<crypto::PublicKey> PeerStore::publicKey(const PeerId& peer) const {
  {
    // The inner scope copies the key out and releases the lock before the fallback, which needs
    // nothing from the table.
    std::lock_guard lock(mu_);
    const Entry* e = find(peer);
    if (e && e->key) return e->key;
  }
  // This also works for a peer without an entry. The key found this way is not stored, and one
  // that does not parse counts as no key.
  if (auto inlined = peer.inlinedPublicKey()) {
    if (auto key = crypto::PublicKey::unmarshal(*inlined)) return std::move(*key);
  }
  return std::nullopt;
}

// --- signed peer records ----------------------------------------------------------

Result<bool> PeerStore::consumePeerRecord(const record::SignedPeerRecord& signedRecord, Duration ttl) {
  const PeerId& peer = signedRecord.record.peerId;
  if (signedRecord.envelope.signer() != peer) {
    return fail("peer store: peer record for " + peer.toString() + " is signed by another key");
  }
  std::lock_guard lock(mu_);
  // Checked before writable, so an old or repeated record neither refreshes this peer nor evicts
  // another. With seq 7 held, 6 and 7 return false and 8 is taken.
  if (const Entry* known = find(peer); known && known->record && known->record->record.seq >= signedRecord.record.seq) {
    return false;
  }
  auto e = writable(peer);
  if (!e) return fail(e.error());
  Entry& entry = **e;
  TimePoint now = clock_();
  pruneExpired(entry, now);
  std::erase_if(entry.addrs, [](const AddrInfo& a) { return a.certified; });
  if (ttl > Duration::zero()) {
    for (const auto& a : signedRecord.record.addrs) {
      auto n = normalise(peer, a);
      if (!n) continue;
      // Drops an uncertified copy, or a duplicate from earlier in this record, so that upsertAddr
      // appends a fresh certified entry.
      std::erase_if(entry.addrs, [&](const AddrInfo& i) { return i.addr == *n; });
      upsertAddr(entry, *n, ttl, now, true, false);
    }
  }
  enforceAddrLimit(entry);
  // The record is kept even when ttl added no addresses or the limit trimmed some; its seq is what
  // the next call is compared with.
  entry.record = signedRecord;
  entry.key = signedRecord.envelope.publicKey;
  return true;
}

std::optional<record::SignedPeerRecord> PeerStore::peerRecord(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(peer);
  if (!e) return std::nullopt;
  return e->record;
}

std::optional<uint64_t> PeerStore::peerRecordSeq(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(peer);
  if (!e || !e->record) return std::nullopt;
  return e->record->record.seq;
}

// --- metadata ---------------------------------------------------------------------

Status PeerStore::setMetadata(const PeerId& peer, std::string_view key, std::string_view value) {
  if (key.empty() || key.size() > limits_.maxMetadataKeyLength) {
    return fail("peer store: metadata key must be 1 to " + std::to_string(limits_.maxMetadataKeyLength) + " bytes");
  }
  if (value.size() > limits_.maxMetadataValueLength) {
    return fail("peer store: metadata value over " + std::to_string(limits_.maxMetadataValueLength) + " bytes");
  }
  std::lock_guard lock(mu_);
  auto e = writable(peer);
  if (!e) return fail(e.error());
  auto& md = (*e)->metadata;
  auto it = md.find(key);
  if (it != md.end()) {
    it->second = std::string(value);
    return {};
  }
  // Reached only for a new key, so a full map still accepts a new value for a key it already
  // holds.
  if (md.size() >= limits_.maxMetadataEntries) {
    return fail("peer store: more than " + std::to_string(limits_.maxMetadataEntries) + " metadata entries");
  }
  md.emplace(std::string(key), std::string(value));
  return {};
}

std::optional<std::string> PeerStore::metadata(const PeerId& peer, std::string_view key) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(peer);
  if (!e) return std::nullopt;
  auto it = e->metadata.find(key);
  if (it == e->metadata.end()) return std::nullopt;
  return it->second;
}

// --- peers -------------------------------------------------------------------------

Status PeerStore::setConnected(const PeerId& peer, bool connected) {
  std::lock_guard lock(mu_);
  // Without this test, disconnecting an unknown peer would create an entry for it and perhaps
  // evict another.
  if (!connected && !peers_.contains(peer)) return {};
  auto e = writable(peer);
  if (!e) return fail(e.error());
  Entry& entry = **e;
  if (entry.connected == connected) return {};
  // writable has just renewed touched under the old flag, so the pair is erased or inserted with
  // the new number. The set and the flag have to change together, or a connected peer could be
  // evicted.
  if (connected) {
    evictable_.erase({entry.touched, peer});
  } else {
    evictable_.insert({entry.touched, peer});
  }
  entry.connected = connected;
  return {};
}

bool PeerStore::isConnected(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(peer);
  return e && e->connected;
}

bool PeerStore::contains(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return peers_.contains(peer);
}

std::vector<PeerId> PeerStore::peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  out.reserve(peers_.size());
  for (const auto& [id, e] : peers_) out.push_back(id);
  return out;
}

size_t PeerStore::size() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

// Unlike eviction, this drops the peer even while it is marked connected.
void PeerStore::removePeer(const PeerId& peer) {
  std::lock_guard lock(mu_);
  erase(peer);
}

size_t PeerStore::collectGarbage() {
  std::lock_guard lock(mu_);
  TimePoint now = clock_();
  // IDs are gathered first because erasing from peers_ inside the loop would invalidate the
  // iterator the loop stands on.
  std::vector<PeerId> empty;
  for (auto& [id, e] : peers_) {
    // Pruning before the test lets a peer whose last address has just expired be dropped in the
    // same pass.
    pruneExpired(e, now);
    if (!e.connected && e.addrs.empty() && !e.key && !e.record && e.protocols.empty() && e.metadata.empty()) {
      empty.push_back(id);
    }
  }
  for (const auto& id : empty) erase(id);
  return empty.size();
}

}  // namespace p2p::peerstore
