#pragma once
// The chain-read protocol: one framed request path, one framed JSON answer
// from the serving node's local full node, then the stream ends. Failures
// on the serving side reset the stream; the protocol has no error message.
// The same exchange for "/health" proves a peer's chain.
#include <memory>
#include <string>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/core/connection.h"
#include "p2p/host/basic/host.h"
#include "qivpeer/backend.h"
#include "qivpeer/slot_guard.h"

namespace qiv {

// Whether a health document names this chain: "network", "genesis" and
// "checkpoint" (names matched in any letter case, last occurrence wins)
// equal to the built-in values byte for byte.
bool validIdentity(p2p::BytesView b);

// One exchange with `id`. Errors: "invalid path" (nothing sent), the host's
// error opening the stream, the frame/stream error of the exchange, "wrong
// QIV chain" for a "/health" answer of another chain, "invalid JSON".
// Limits of its own: 12 s to open the stream, then 10 s for the exchange.
p2p::Task<p2p::Result<p2p::Bytes>> query(p2p::host::Host& host, p2p::PeerId id, std::string path);

// Answers one inbound exchange from the local full node's API.
p2p::Task<void> serve(std::shared_ptr<p2p::Stream> s, Backend& backend, const LocalServices& local);

// The handler registered for the protocol: serve() under a slot of `sem`,
// or a reset at once when every slot is taken.
p2p::host::StreamHandler chainReadStreamHandler(std::shared_ptr<SlotGuard> sem, std::shared_ptr<Backend> backend,
                                                LocalServices local = {});

}  // namespace qiv
