#pragma once
// Ping: the dialer sends 32 random bytes, the listener sends them back, the
// dialer times the round trip. Both sides may repeat on the same stream.
// Sans-I/O: bytes and times go in, bytes, round-trip times and errors out.
#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace p2p::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr size_t kPayloadSize = 32;
// Streams per peer: one of our own, at most two from the other side (it
// may be replacing one whose closing has not reached us yet).
inline constexpr size_t kMaxOutboundStreamsPerPeer = 1;
inline constexpr size_t kMaxInboundStreamsPerPeer = 2;

inline constexpr std::string_view kErrMismatch = "ping.mismatch";

using Clock = std::chrono::steady_clock;
using Payload = std::array<uint8_t, kPayloadSize>;

// 32 bytes from the system's cryptographic random source.
Result<Payload> randomPayload();

// The dialing side: one outstanding payload at a time.
class Pinger {
 public:
  // Starts a round: the bytes to write, with the time they were written.
  BytesView send(const Payload& payload, Clock::time_point now);
  bool awaiting() const { return awaiting_; }
  // Takes bytes read back. The round trip once all 32 bytes are in (any
  // bytes beyond them are an error too), nothing before that, an error when
  // they differ from what was sent or arrive with no round in progress.
  Result<std::optional<Clock::duration>> receive(BytesView data, Clock::time_point now);

 private:
  Payload sent_{};
  Payload got_{};
  size_t have_ = 0;
  Clock::time_point sentAt_{};
  bool awaiting_ = false;
};

// The listening side: gives back each complete 32-byte payload; holds at
// most 31 bytes of an incomplete one.
class Echoer {
 public:
  // The bytes to write back for `data` (possibly none yet).
  Bytes receive(BytesView data);
  // Whether the stream stopped in the middle of a payload (the caller then
  // just closes; there is nothing to echo).
  bool partial() const { return have_ != 0; }

 private:
  Payload buf_{};
  size_t have_ = 0;
};

}  // namespace p2p::ping
