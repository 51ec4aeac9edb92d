/*
 * Keeps validated records by key and counts how many each sender holds. A put checks the record,
 * clears out expired entries where needed, applies the limits and only then replaces the old
 * record, so a refused put leaves a live one in place. Removals go through erase, which keeps
 * perPeer_ in step with byKey_.
 */
#include "p2p/protocols/kad/value_store.h"

#include <algorithm>

#include "p2p/protocols/kad/record_validator.h"

namespace p2p::kad {

Status ValueStore::put(BytesView key, const Record& record, const PeerId& sender, TimePoint now) {
  if (!std::equal(key.begin(), key.end(), record.key.begin(), record.key.end())) {
    return fail(Error(kErrInvalidRecord, "kad: record refused: its key is not the message's key"));
  }
  P2P_TRY_STATUS(validateRecord(record.key, record.value));
  std::string k(asText(record.key));
  auto it = byKey_.find(k);
  // An expired record counts as absent, and erasing it here gives its sender back a share before
  // the limits are checked.
  if (it != byKey_.end() && it->second.expires <= now) {
    erase(it);
    it = byKey_.end();
  }
  if (it == byKey_.end()) {
    if (byKey_.size() >= limits_.total) expire(now);
    if (byKey_.size() >= limits_.total) return fail(Error(kErrStoreFull, "kad: value store full"));
  }
  // Replacing one's own live record adds nothing to the count, so it works even at 64 of 64;
  // taking over another sender's key needs a free share.
  bool sameSender = it != byKey_.end() && it->second.storedBy == sender;
  if (!sameSender && perPeer_[sender] >= limits_.perPeer) {
    return fail(Error(kErrStoreFull, "kad: peer holds its share of the value store"));
  }
  if (it != byKey_.end()) erase(it);
  byKey_.emplace(k, Entry{record, sender, now + limits_.lifetime});
  ++perPeer_[sender];
  return {};
}

std::optional<Record> ValueStore::get(BytesView key, TimePoint now) const {
  auto it = byKey_.find(std::string(asText(key)));
  if (it == byKey_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.record;
}

void ValueStore::erase(std::map<std::string, Entry>::iterator it) {
  auto c = perPeer_.find(it->second.storedBy);
  if (c != perPeer_.end() && --c->second == 0) perPeer_.erase(c);
  byKey_.erase(it);
}

void ValueStore::expire(TimePoint now) {
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    // Erasing a map element invalidates its own iterator, so the next one is taken first.
    auto next = std::next(it);
    if (it->second.expires <= now) erase(it);
    it = next;
  }
}

}  // namespace p2p::kad
