#pragma once
// A yamux session over one connection, sans-I/O: it takes received bytes,
// application calls and the current time, and gives bytes to send and
// events. It never reads a clock or touches a socket, so an Asio adapter,
// a test harness or a fuzzer can drive it alike.
//
// Driving it: after any call, send what pollOutput() gives (loop while
// hasOutput()); feed received bytes to receive(); call tick() by
// nextDeadline(). A write is accepted up to the stream's send buffer; the
// buffer empties only as pollOutput() frames it, so a writer refused for
// space retries after the next pollOutput().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/mux/yamux/events.h"
#include "p2p/mux/yamux/frame.h"
#include "p2p/mux/yamux/output_batch.h"

namespace p2p::yamux {

// The dialing side is the client and opens odd-numbered streams; the
// accepting side is the server and opens even-numbered ones.
enum class Role { Client, Server };

struct Config {
  using Duration = std::chrono::steady_clock::duration;

  // Largest receive window a stream grows to.
  uint32_t maxStreamWindow = 16 * 1024 * 1024;
  // Growth beyond the initial window, summed over all streams, is capped
  // by this budget so that many fast streams cannot claim unbounded memory.
  uint64_t windowGrowthBudget = 64 * 1024 * 1024;
  // Open streams, both directions. Inbound streams over it are reset.
  size_t maxStreams = 1024;
  // Streams one side may have opened that the other has not acknowledged.
  // Inbound streams past it are reset; openStream() refuses past it.
  size_t maxAckBacklog = 256;
  // Bytes a stream's writes may queue before write() accepts no more.
  size_t sendBufferLimit = 256 * 1024;
  // Largest payload of one Data frame we send; smaller frames interleave
  // streams more finely.
  uint32_t maxFramePayload = 16 * 1024;
  // Control frames (ping answers, refusals) queued for a peer that does not
  // read: past this many the peer is flooding us and the session ends.
  size_t maxQueuedControlFrames = 4096;
  // Keepalive: a ping every interval, and the session fails if one is not
  // answered within pingTimeout. A zero interval turns keepalive off.
  Duration keepaliveInterval = std::chrono::seconds(30);
  Duration pingTimeout = std::chrono::seconds(15);
  // Ping once at the start to learn the round-trip time that window growth
  // needs.
  bool pingOnStart = true;
  // An inbound stream accepted without a write holds its ACK this long
  // for a frame to ride on (the reply, usually) before sending it in a
  // frame of its own. Zero sends it at once.
  Duration ackDelay = std::chrono::milliseconds(10);
};

class Session {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // Default size of one pollOutput() batch.
  static constexpr size_t kDefaultOutputBatch = 256 * 1024;

  Session(Role role, TimePoint now, Config config = {});
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // --- streams ---
  // Opens a stream; its SYN goes with the first frame sent for it, so data
  // written straight away travels with the SYN.
  Result<uint32_t> openStream();
  // Accepts an inbound stream: its ACK goes out with the next frame, or
  // on its own after Config::ackDelay. Consuming its data accepts it so
  // too; writing or closing it accepts it at once.
  Status acknowledge(uint32_t id);
  // Queues data for the stream, as much as its send buffer takes; returns
  // how much that was (maybe 0).
  Result<size_t> write(uint32_t id, BytesView data);
  // Half-close: FIN goes after the queued data.
  Status closeWrite(uint32_t id);
  // Abandons the stream both ways at once (RST). Queued writes the peer's
  // window admits still go out ahead of the RST; the rest is dropped. To
  // the application the stream is gone at once.
  Status reset(uint32_t id);
  // The application read `n` bytes of the stream's data; gives the peer
  // more credit when due. Consuming on a stream that is gone is a no-op.
  Status consume(uint32_t id, size_t n, TimePoint now);

  // --- session ---
  std::vector<Event> receive(BytesView in, TimePoint now);
  std::vector<Event> tick(TimePoint now);
  // Sends a ping now (one at a time); its answer gives a PingRtt event.
  Status ping(TimePoint now);
  // Stops accepting and opening streams; existing streams carry on.
  void goAway(GoAwayCode code = GoAwayCode::Normal);

  // Frames to send, about `maxBytes` at most (always at least one frame
  // when any is due). Control frames first, then streams in turn.
  Bytes pollOutput(size_t maxBytes = kDefaultOutputBatch);
  // The same, appended to `out` (a buffer the caller reuses saves an
  // allocation per batch); returns the bytes added.
  size_t appendOutput(Bytes& out, size_t maxBytes = kDefaultOutputBatch);
  // The same, added to `out` as pieces that lend the queued payload in
  // place (for a gathered write); returns the bytes added.
  size_t gatherOutput(OutputBatch& out, size_t maxBytes = kDefaultOutputBatch);
  bool hasOutput() const;
  // When tick() should next be called, if keepalive or a held ACK needs it.
  std::optional<TimePoint> nextDeadline() const;

  // --- state ---
  bool failed() const;
  bool goAwaySent() const;
  bool goAwayReceived() const;
  // Includes reset streams whose last data has not left yet.
  size_t streamCount() const;
  bool hasStream(uint32_t id) const;
  std::optional<Duration> rtt() const;
  // Room left in the stream's send buffer, 0 if the stream is gone.
  size_t sendBufferSpace(uint32_t id) const;
  // The stream's current send window (credit from the peer) and receive
  // window size, for adapters' statistics and tests.
  std::optional<uint32_t> sendWindow(uint32_t id) const;
  std::optional<uint32_t> receiveWindow(uint32_t id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace p2p::yamux
