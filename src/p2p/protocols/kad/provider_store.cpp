/*
 * Keeps provider records in a map from key to provider, with a count of keys per provider and a
 * total beside it. add() enforces the limits, providers() reads the live records, and drop() and
 * expire() remove them. Whatever adds or removes a record must change the counts with it, and a
 * key whose last record goes is erased too.
 */
#include "p2p/protocols/kad/provider_store.h"

#include "p2p/multiformats/cid.h"
#include "p2p/multiformats/multihash.h"

namespace p2p::kad {

Result<Bytes> providerKey(BytesView key) {
  if (key.empty() || key.size() > kMaxKeySize) return fail(Error(kErrMalformed, "kad: provider key of bad size"));
  // A CID is reduced to its multihash, so a record added under either form is found by asking with
  // the other.
  if (multihash::decode(key)) return Bytes(key.begin(), key.end());
  auto cid = Cid::fromBytes(key);
  if (cid) return cid->multihash();
  return fail(Error(kErrMalformed, "kad: provider key is neither a multihash nor a CID"));
}

AddProviderOutcome ProviderStore::add(BytesView key, const PeerId& sender, const Peer& provider, TimePoint now) {
  if (provider.id.empty() || provider.id != sender) return AddProviderOutcome::NotTheSender;
  auto k = providerKey(key);
  if (!k) return AddProviderOutcome::BadKey;
  KeyText text(asText(*k));
  std::vector<Multiaddr> addrs(provider.addrs.begin(),
                               provider.addrs.begin() + long(std::min(provider.addrs.size(), kMaxAddrsPerPeer)));
  auto keyIt = byKey_.find(text);
  if (keyIt != byKey_.end()) {
    auto it = keyIt->second.find(sender);
    if (it != keyIt->second.end()) {
      if (it->second.expires > now) {
        // A renewal replaces a record in place and so skips the capacity checks below: a full
        // store still lets its providers renew.
        it->second = Entry{std::move(addrs), now + limits_.recordLifetime, now + limits_.addressLifetime};
        return AddProviderOutcome::Renewed;
      }
      drop(text, sender);  // expired but not yet swept: counts as new
      // drop() erases the key along with its last record, which would leave the old iterator
      // dangling.
      keyIt = byKey_.find(text);
    }
  }
  if (total_ >= limits_.total) {
    // Sweeping walks every record, so a full store does it at most once a minute. After a sweep at
    // 12:00:00, newcomers at 12:00:59 are refused without another walk.
    if (now - lastSweep_ < std::chrono::minutes(1)) return AddProviderOutcome::StoreFull;
    expire(now);
    if (total_ >= limits_.total) return AddProviderOutcome::StoreFull;
    keyIt = byKey_.find(text);
  }
  if (keyIt != byKey_.end() && keyIt->second.size() >= limits_.perKey && !makeRoomIn(text, now))
    return AddProviderOutcome::KeyFull;
  auto& count = keysPerProvider_[sender];
  if (count >= limits_.perProvider) return AddProviderOutcome::ProviderFull;
  byKey_[text][sender] = Entry{std::move(addrs), now + limits_.recordLifetime, now + limits_.addressLifetime};
  ++count;
  ++total_;
  return AddProviderOutcome::Added;
}

std::vector<Peer> ProviderStore::providers(BytesView key, TimePoint now, size_t max, size_t from) const {
  std::vector<Peer> out;
  auto k = providerKey(key);
  if (!k) return out;
  auto keyIt = byKey_.find(KeyText(asText(*k)));
  if (keyIt == byKey_.end()) return out;
  // At most perKey entries: collecting the live ones first is cheap.
  std::vector<std::pair<const PeerId*, const Entry*>> live;
  for (const auto& [id, e] : keyIt->second)
    if (e.expires > now) live.emplace_back(&id, &e);
  if (live.empty()) return out;
  // The empty check above keeps this from dividing by zero. With 30 live records, from = 25 and
  // max = 20, the answer holds records 25 to 29, then 0 to 14.
  from %= live.size();
  for (size_t i = 0; i < live.size() && out.size() < max; ++i) {
    const auto& [id, e] = live[(from + i) % live.size()];
    Peer p;
    p.id = *id;
    if (e->addrsExpire > now) p.addrs = e->addrs;
    out.push_back(std::move(p));
  }
  return out;
}

void ProviderStore::drop(const KeyText& key, const PeerId& provider) {
  auto keyIt = byKey_.find(key);
  // The counts change only when a record was really erased, so dropping an absent one does no
  // harm.
  if (keyIt == byKey_.end() || keyIt->second.erase(provider) == 0) return;
  if (keyIt->second.empty()) byKey_.erase(keyIt);
  auto c = keysPerProvider_.find(provider);
  if (c != keysPerProvider_.end() && --c->second == 0) keysPerProvider_.erase(c);
  --total_;
}

bool ProviderStore::makeRoomIn(const KeyText& key, TimePoint now) {
  auto keyIt = byKey_.find(key);
  if (keyIt == byKey_.end() || keyIt->second.empty()) return true;
  // Every record lives recordLifetime from its last renewal, so the one
  // that expires first is the one renewed longest ago.
  auto oldest = keyIt->second.begin();
  for (auto it = keyIt->second.begin(); it != keyIt->second.end(); ++it)
    if (it->second.expires < oldest->second.expires) oldest = it;
  // Expiry minus lifetime gives the last renewal. With the default limits, a record renewed at
  // 12:00 holds its place until 12:10 and may be replaced from then on.
  if (oldest->second.expires - limits_.recordLifetime + limits_.staleAfter > now) return false;
  // The id is copied because drop() still uses it after erasing the map entry that holds the
  // original.
  drop(key, PeerId(oldest->first));
  return true;
}

void ProviderStore::expire(TimePoint now) {
  lastSweep_ = now;
  for (auto keyIt = byKey_.begin(); keyIt != byKey_.end();) {
    auto& entries = keyIt->second;
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.expires <= now) {
        // The count is settled before the erase, while the iterator still names the provider.
        auto c = keysPerProvider_.find(it->first);
        if (c != keysPerProvider_.end() && --c->second == 0) keysPerProvider_.erase(c);
        --total_;
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    keyIt = entries.empty() ? byKey_.erase(keyIt) : std::next(keyIt);
  }
}

size_t ProviderStore::keysOf(const PeerId& provider) const {
  auto it = keysPerProvider_.find(provider);
  return it == keysPerProvider_.end() ? 0 : it->second;
}

}  // namespace p2p::kad
