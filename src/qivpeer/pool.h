#pragma once
// The mining-pool protocol: one framed pool request, one framed JSON answer
// from the serving node's local pool service, then the stream ends.
#include <memory>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/core/connection.h"
#include "p2p/host/basic/host.h"
#include "qivpeer/backend.h"
#include "qivpeer/slot_guard.h"

namespace qiv {

// One exchange with `peer`. Errors: "invalid pool request" (nothing sent),
// the host's error opening the stream (15 s), the write error, "pool
// unavailable or rejected request" for a failed or invalid answer (12 s
// for the exchange).
p2p::Task<p2p::Result<p2p::Bytes>> queryPool(p2p::host::Host& host, p2p::PeerId peer, p2p::Bytes request);

// Serves one inbound exchange through the local pool service.
p2p::Task<void> servePool(std::shared_ptr<p2p::Stream> s, Backend& backend, const LocalServices& local);

p2p::host::StreamHandler poolStreamHandler(std::shared_ptr<SlotGuard> poolSlots, std::shared_ptr<Backend> backend,
                                           LocalServices local = {});

}  // namespace qiv
