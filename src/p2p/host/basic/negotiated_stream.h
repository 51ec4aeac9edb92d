#pragma once
// Protocol negotiation on a fresh stream (multistream-select), transport
// independent: it works on any Stream.
#include <memory>
#include <string>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/core/connection.h"

namespace p2p::host {

// Outbound. With one protocol the proposal goes out at once and the stream
// is returned without waiting: the answer is read (and checked) in front of
// the first reply, so the request travels in the same round trip. With
// several, the answer is awaited and the agreed protocol set.
Task<Result<std::shared_ptr<Stream>>> selectProtocol(std::shared_ptr<Stream> s,
                                                     const std::vector<std::string>& protocols);
// The same under the caller's context: its deadline and cancellation end
// the negotiation (and reset the stream). With one protocol nothing is
// raced against the context, since the proposal is only queued: the
// stream's opening, the proposal and the caller's first request can then
// leave in one send.
Task<Result<std::shared_ptr<Stream>>> selectProtocol(Context ctx, std::shared_ptr<Stream> s,
                                                     const std::vector<std::string>& protocols);

// Inbound: answers the dialer's proposals; returns the agreed protocol and
// the stream positioned at the application's first byte. When the dialer's
// first bytes came with its proposal, the agreeing answer goes out with our
// first write, or before we wait to read past those bytes, or at our end.
struct Accepted {
  std::string protocol;
  std::shared_ptr<Stream> stream;
};
Task<Result<Accepted>> acceptProtocol(std::shared_ptr<Stream> s, const std::vector<std::string>& supported);
// Ends an inbound stream whose negotiation failed. The answers already
// written (a refusal, "na") reach the dialer ahead of the end, so it
// reports the protocol as unsupported rather than a reset stream; then the
// stream is reset. Waits for the dialer's end at most until the stream's
// deadline.
Task<void> refuseStream(std::shared_ptr<Stream> s);

Error protocolNotSupportedError(const std::vector<std::string>& tried);

// A one-element protocol list. (Braced lists inside coroutines trip GCC 12.)
inline std::vector<std::string> only(std::string_view protocol) { return {std::string(protocol)}; }

}  // namespace p2p::host
