/*
 * Implements both ends of a ping as state machines that accept payloads split over several reads.
 * Pinger gathers a reply and compares it with what it sent, while Echoer gathers a payload and
 * gives it back; in both, have_ counts the bytes gathered so far.
 */
#include "p2p/protocols/ping/ping.h"

#include <algorithm>
#include <cstring>

#include <openssl/rand.h>

namespace p2p::ping {

Result<Payload> randomPayload() {
  Payload p;
  if (RAND_bytes(p.data(), int(p.size())) != 1) return fail("ping: no random bytes available");
  return p;
}

// The returned view is of sent_, so it must be written out before the next send overwrites it.
BytesView Pinger::send(const Payload& payload, Clock::time_point now) {
  sent_ = payload;
  have_ = 0;
  sentAt_ = now;
  awaiting_ = true;
  return sent_;
}

Result<std::optional<Clock::duration>> Pinger::receive(BytesView data, Clock::time_point now) {
  if (data.empty()) return std::optional<Clock::duration>{};
  if (!awaiting_) return fail(Error(kErrMismatch, "ping: reply with no ping outstanding"));
  // With 20 bytes in, at most 12 more fit; checking before the copy keeps it inside got_.
  if (data.size() > kPayloadSize - have_) {
    awaiting_ = false;
    return fail(Error(kErrMismatch, "ping: reply longer than the payload"));
  }
  std::memcpy(got_.data() + have_, data.data(), data.size());
  have_ += data.size();
  if (have_ < kPayloadSize) return std::optional<Clock::duration>{};
  awaiting_ = false;
  if (got_ != sent_) return fail(Error(kErrMismatch, "ping: reply differs from the payload sent"));
  return std::optional<Clock::duration>{now - sentAt_};
}

Bytes Echoer::receive(BytesView data) {
  Bytes out;
  while (!data.empty()) {
    // With 10 bytes held and 60 arriving, the takes are 22, 32 and 6: 64 bytes go out and 6 stay.
    size_t take = std::min(kPayloadSize - have_, data.size());
    std::memcpy(buf_.data() + have_, data.data(), take);
    have_ += take;
    data = data.subspan(take);
    if (have_ == kPayloadSize) {
      out.insert(out.end(), buf_.begin(), buf_.end());
      have_ = 0;
    }
  }
  return out;
}

}  // namespace p2p::ping
