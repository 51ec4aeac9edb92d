#include "p2p/protocols/identify/identify_reader.h"

#include <algorithm>


namespace p2p::identify {
namespace {

template <class T>
void appendUnique(std::vector<T>& into, const std::vector<T>& more, size_t limit) {
  for (const auto& x : more) {
    if (into.size() >= limit) return;
    if (std::find(into.begin(), into.end(), x) == into.end()) into.push_back(x);
  }
}

}  // namespace

void mergeInto(Message& into, const Message& next) {
  if (next.protocolVersion) into.protocolVersion = next.protocolVersion;
  if (next.agentVersion) into.agentVersion = next.agentVersion;
  if (next.publicKey) into.publicKey = next.publicKey;
  if (next.observedAddr) into.observedAddr = next.observedAddr;
  if (next.signedPeerRecord) into.signedPeerRecord = next.signedPeerRecord;
  appendUnique(into.listenAddrs, next.listenAddrs, kMaxListenAddrs);
  appendUnique(into.protocols, next.protocols, kMaxProtocols);
}

Status MessageReader::stop(Error e) {
  stopped_ = true;
  frame_.reset();
  if (messages_ == 0) error_ = e;
  return fail(std::move(e));
}

Status MessageReader::feed(BytesView chunk) {
  // The assembler takes only what completes the current frame, so the
  // buffer never holds more than one.
  while (!chunk.empty() && !stopped_) {
    auto taken = frame_.take(chunk);
    if (!taken) return stop(taken.error());
    chunk = chunk.subspan(*taken);
    if (frame_.complete()) P2P_TRY_STATUS(takeFrame());
  }
  return {};
}

Status MessageReader::takeFrame() {
  DecodeNotes notes;
  auto m = decode(frame_.body(), &notes);
  if (!m) return stop(m.error());
  mergeInto(merged_, *m);
  notes_.skippedAddrs += notes.skippedAddrs;
  notes_.skippedProtocols += notes.skippedProtocols;
  notes_.skippedStrings += notes.skippedStrings;
  frame_.reset();
  if (++messages_ >= kMaxMessagesPerStream) stopped_ = true;
  return {};
}

Result<Message> MessageReader::finish() const {
  if (messages_ > 0) return merged_;
  if (error_) return fail(*error_);
  if (frame_.empty()) return fail(Error(kErrMalformed, "identify: stream ended before any message"));
  return fail(Error(kErrMalformed, "identify: stream ended inside a message"));
}

}  // namespace p2p::identify
