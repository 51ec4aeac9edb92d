#include "p2p/protocols/identify/identify_reader.h"

#include <algorithm>

#include "p2p/base/protobuf.h"

namespace p2p::identify {
namespace {

template <class T>
void appendUnique(std::vector<T>& into, const std::vector<T>& more, size_t limit) {
  for (const auto& x : more) {
    if (into.size() >= limit) return;
    if (std::find(into.begin(), into.end(), x) == into.end()) into.push_back(x);
  }
}

constexpr size_t kMaxPrefixLength = 10;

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
  pending_.clear();
  if (messages_ == 0) error_ = e;
  return fail(std::move(e));
}

Status MessageReader::feed(BytesView chunk) {
  if (stopped_) return {};
  // Take only as much as can complete the current frame, so the buffer
  // never holds more than one.
  while (!chunk.empty() && !stopped_) {
    size_t room;
    auto prefix = pb::readVarint(pending_);
    if (!prefix) {
      room = pending_.size() < kMaxPrefixLength ? 1 : 0;
    } else {
      room = prefix->second + size_t(std::min<uint64_t>(prefix->first, kMaxMessageSize)) - pending_.size();
    }
    if (room == 0) return stop(Error(kErrMalformed, "identify: malformed length prefix"));
    size_t take = std::min(room, chunk.size());
    pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + take);
    chunk = chunk.subspan(take);
    P2P_TRY_STATUS(takeFrames());
  }
  return {};
}

Status MessageReader::takeFrames() {
  auto prefix = pb::readVarint(pending_);
  if (!prefix) {
    if (pending_.size() >= kMaxPrefixLength) return stop(Error(kErrMalformed, "identify: malformed length prefix"));
    return {};
  }
  if (prefix->first > kMaxMessageSize) {
    return stop(Error(kErrTooLarge, "identify: frame of " + std::to_string(prefix->first) +
                                        " bytes exceeds the limit of " + std::to_string(kMaxMessageSize)));
  }
  size_t total = prefix->second + size_t(prefix->first);
  if (pending_.size() < total) return {};
  DecodeNotes notes;
  auto m = decode(BytesView(pending_).subspan(prefix->second, size_t(prefix->first)), &notes);
  if (!m) return stop(m.error());
  mergeInto(merged_, *m);
  notes_.skippedAddrs += notes.skippedAddrs;
  notes_.skippedProtocols += notes.skippedProtocols;
  notes_.skippedStrings += notes.skippedStrings;
  pending_.clear();
  if (++messages_ >= kMaxMessagesPerStream) stopped_ = true;
  return {};
}

Result<Message> MessageReader::finish() const {
  if (messages_ > 0) return merged_;
  if (error_) return fail(*error_);
  if (pending_.empty()) return fail(Error(kErrMalformed, "identify: stream ended before any message"));
  return fail(Error(kErrMalformed, "identify: stream ended inside a message"));
}

}  // namespace p2p::identify
