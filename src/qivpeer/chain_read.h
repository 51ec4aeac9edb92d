#pragma once
// The chain-read protocol: one framed request path, one framed JSON answer
// from the serving node's local full node, then the stream ends. Failures
// on the serving side reset the stream; the protocol has no error message.
// The same exchange for "/health" proves a peer's chain.
#include <chrono>
#include <memory>
#include <string>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/core/connection.h"
#include "p2p/host/basic/host.h"
#include "qivpeer/backend.h"
#include "qivpeer/slot_guard.h"

namespace qiv {

// The time limits of one exchange. The defaults are the protocol's; only
// tests choose others.
struct ChainReadTimes {
  p2p::Clock::duration open = std::chrono::seconds(12);      // requester: connect, negotiate, open
  p2p::Clock::duration exchange = std::chrono::seconds(10);  // requester: from the open stream to the answer
  p2p::Clock::duration serve = std::chrono::seconds(12);     // server: the whole stream, from its arrival
};

// The errors of query() that are its own.
p2p::Error invalidPathError();   // "invalid path"
p2p::Error wrongChainError();    // "wrong QIV chain"
p2p::Error invalidJsonError();   // "invalid JSON"

// Whether a health document names this chain: "network", "genesis" and
// "checkpoint" (names matched in any letter case, last occurrence wins)
// equal to the built-in values byte for byte.
bool validIdentity(p2p::BytesView b);

// One exchange with `id`. Errors: "invalid path" (nothing sent), the host's
// error opening the stream, the frame/stream error of the exchange, "wrong
// QIV chain" for a "/health" answer of another chain, "invalid JSON".
// Limits of its own: 12 s to open the stream, then 10 s for the exchange.
// No caller's deadline shortens them; only the end of `root` (the node's
// root context, at shutdown) cuts them short.
p2p::Task<p2p::Result<p2p::Bytes>> query(p2p::host::Host& host, p2p::PeerId id, std::string path,
                                         p2p::Context root = p2p::Context::background());
p2p::Task<p2p::Result<p2p::Bytes>> queryWithin(p2p::host::Host& host, p2p::PeerId id, std::string path,
                                               ChainReadTimes times, p2p::Context root = p2p::Context::background());

// Answers one inbound exchange from the local full node's API.
p2p::Task<void> serve(std::shared_ptr<p2p::Stream> s, Backend& backend, const LocalServices& local);
p2p::Task<void> serveWithin(std::shared_ptr<p2p::Stream> s, Backend& backend, const LocalServices& local,
                            ChainReadTimes times);

// The handler registered for the protocol: serve() under a slot of `sem`,
// or a reset at once when every slot is taken.
p2p::host::StreamHandler chainReadStreamHandler(std::shared_ptr<SlotGuard> sem, std::shared_ptr<Backend> backend,
                                                LocalServices local = {}, ChainReadTimes times = {});

}  // namespace qiv
