#pragma once
// Where automatic relay learns of relays: the application hands it peers
// it believes to offer the relay service. Automatic relay searches for
// none by itself.
#include <functional>
#include <memory>
#include <optional>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::autorelay {

// Candidates handed over one by one; next() gives nothing once the stream
// is closed.
class CandidateStream {
 public:
  virtual ~CandidateStream() = default;
  virtual Task<std::optional<PeerInfo>> next() = 0;
};

// Up to `num` candidates; the stream closes when they are handed over or
// when `ctx` ends.
using CandidateSource = std::function<std::shared_ptr<CandidateStream>(Context ctx, int num)>;

}  // namespace p2p::autorelay
