#pragma once
// The mining-pool protocol: one framed pool request, one framed JSON answer
// from the serving node's local pool service, then the stream ends.
#include <chrono>
#include <memory>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/core/connection.h"
#include "p2p/host/basic/host.h"
#include "qivpeer/backend.h"
#include "qivpeer/slot_guard.h"

namespace qiv {

// The time limits of one exchange. The defaults are the protocol's; only
// tests choose others.
struct PoolTimes {
  p2p::Clock::duration open = std::chrono::seconds(15);      // requester: connect, negotiate, open
  p2p::Clock::duration exchange = std::chrono::seconds(12);  // requester: from the open stream to the answer
  p2p::Clock::duration serve = std::chrono::seconds(15);     // server: the whole stream, from its start
};

p2p::Error invalidPoolRequestError();  // "invalid pool request"
p2p::Error poolUnavailableError();     // "pool unavailable or rejected request"

// One exchange with `peer`. Errors: "invalid pool request" (nothing sent),
// the host's error opening the stream (15 s), the write error, "pool
// unavailable or rejected request" for a failed or invalid answer (12 s
// for the exchange).
// Only the end of `root` (shutdown) cuts those limits short.
p2p::Task<p2p::Result<p2p::Bytes>> queryPool(p2p::host::Host& host, p2p::PeerId peer, p2p::Bytes request,
                                             p2p::Context root = p2p::Context::background());
p2p::Task<p2p::Result<p2p::Bytes>> queryPoolWithin(p2p::host::Host& host, p2p::PeerId peer, p2p::Bytes request,
                                                   PoolTimes times, p2p::Context root = p2p::Context::background());

// Serves one inbound exchange through the local pool service.
// The request goes unchanged as the body of a POST to the pool service,
// which the stream's deadline or a reset never cancels.
p2p::Task<void> servePool(std::shared_ptr<p2p::Stream> s, Backend& backend, const LocalServices& local);
p2p::Task<void> servePoolWithin(std::shared_ptr<p2p::Stream> s, Backend& backend, const LocalServices& local,
                                PoolTimes times);

// The handler registered for the protocol: servePool() under a slot of
// `poolSlots`, or a reset at once when every slot is taken.
p2p::host::StreamHandler poolStreamHandler(std::shared_ptr<SlotGuard> poolSlots, std::shared_ptr<Backend> backend,
                                           LocalServices local = {}, PoolTimes times = {});

}  // namespace qiv
