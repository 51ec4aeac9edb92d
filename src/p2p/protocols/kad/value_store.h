#pragma once
// Value records, in memory only, each checked by validateRecord before it
// is kept. One record per key (a newer valid one replaces it); bounded
// per storing peer and overall, and forgotten after a lifetime.
#include <map>
#include <optional>
#include <unordered_map>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/protocols/kad/kad_message.h"
#include "p2p/protocols/kad/kad_protocol.h"

namespace p2p::kad {

struct ValueLimits {
  size_t perPeer = 64;  // records a peer's PUT_VALUEs may hold at once
  size_t total = 4096;
  Duration lifetime = std::chrono::hours(36);
};

inline constexpr std::string_view kErrStoreFull = "kad.store_full";

class ValueStore {
 public:
  explicit ValueStore(ValueLimits limits = {}) : limits_(limits) {}

  // A PUT_VALUE's record from `sender`. Errors: kErrInvalidRecord (refused
  // by the validator, or its key is not `key`), kErrStoreFull (the sender's
  // share or the store is full).
  Status put(BytesView key, const Record& record, const PeerId& sender, TimePoint now);
  std::optional<Record> get(BytesView key, TimePoint now) const;
  void expire(TimePoint now);
  size_t size() const { return byKey_.size(); }

 private:
  struct Entry {
    Record record;
    PeerId storedBy;
    TimePoint expires;
  };
  void erase(std::map<std::string, Entry>::iterator it);

  ValueLimits limits_;
  std::map<std::string, Entry> byKey_;
  std::unordered_map<PeerId, size_t> perPeer_;
};

}  // namespace p2p::kad
