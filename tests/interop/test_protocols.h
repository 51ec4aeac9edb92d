#pragma once
// The test protocols both peers speak, on our host's side:
//   /echo/1.0.0 writes back every byte until the remote closes its side;
//   /sink/1.0.0 counts bytes until then and answers the count in decimal.
// Handlers serve them; the *Over functions use them on a peer.
#include <atomic>
#include <cstdint>
#include <memory>

#include "p2p/host/basic/host.h"

namespace qiv::interop {

inline constexpr const char* kEchoProtocol = "/echo/1.0.0";
inline constexpr const char* kSinkProtocol = "/sink/1.0.0";

// What our handlers saw; updated on the host's thread, read from the test.
struct ServedCounts {
  std::atomic<uint64_t> echoStreams{0};  // ended cleanly
  std::atomic<uint64_t> echoBytes{0};
  std::atomic<uint64_t> sinkStreams{0};
  std::atomic<uint64_t> sinkBytes{0};
  std::atomic<uint64_t> failedStreams{0};
};

p2p::host::StreamHandler echoHandler(std::shared_ptr<ServedCounts> counts);
p2p::host::StreamHandler sinkHandler(std::shared_ptr<ServedCounts> counts);

// Sends `data` on a new echo stream to `peer` while reading the reply, then
// closes our side; returns everything that came back.
p2p::Task<p2p::Result<p2p::Bytes>> echoOver(p2p::host::Host& host, p2p::Context ctx, p2p::PeerId peer,
                                            p2p::Bytes data);

struct SinkOutcome {
  uint64_t answered = 0;  // the count the peer sent back
  p2p::Clock::duration elapsed{};  // first byte written to answer read
};
// Sends `bytes` zero bytes on a new sink stream to `peer` and reads the
// count it answers.
p2p::Task<p2p::Result<SinkOutcome>> sinkOver(p2p::host::Host& host, p2p::Context ctx, p2p::PeerId peer,
                                             uint64_t bytes);

// A test pattern of `size` bytes that shows misordered or lost chunks.
p2p::Bytes patternBytes(size_t size);

}  // namespace qiv::interop
