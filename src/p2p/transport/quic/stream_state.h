#pragma once
// The state of one QUIC stream, owned by its connection for as long as
// ngtcp2 may still point into its send buffer, and by the application's
// Stream object while that lives. Include only in .cpp files (Asio timers).
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>

#include "p2p/base/bytes.h"
#include "p2p/base/notifier.h"
#include "p2p/core/connection.h"

namespace p2p::quic {

struct StreamState {
  StreamState(int64_t id, Direction dir, const boost::asio::any_io_executor& ex)
      : id(id), dir(dir), readable(ex), writable(ex) {}

  // ngtcp2 does not copy stream data: it keeps pointing at what it was
  // given until the peer acknowledges it. Chunks are reserved at full
  // size up front, so appending never moves bytes already handed out.
  static constexpr size_t kChunkSize = 64 * 1024;

  const int64_t id;
  const Direction dir;

  // --- sending ---
  std::deque<Bytes> chunks;
  uint64_t chunksBase = 0;   // stream offset of chunks.front()[0]
  uint64_t ackedOffset = 0;  // acknowledged by the peer
  uint64_t sentOffset = 0;   // handed to ngtcp2
  uint64_t writeOffset = 0;  // written by the application
  bool finQueued = false, finSent = false;
  bool inSendQueue = false;
  bool writeStopped = false;  // the peer asked us to stop (STOP_SENDING)

  // --- receiving ---
  std::deque<Bytes> received;
  size_t frontPos = 0;
  size_t unread = 0;  // bytes in `received` not read yet
  bool peerFin = false, peerReset = false;
  bool discarding = false;  // closed by us: what still comes is dropped

  bool reset = false;          // we reset it
  bool closed = false;         // ngtcp2 is done with it
  bool appDropped = false;     // the application's Stream object is gone
  bool connectionGone = false;
  std::string protocol;

  Notifier readable, writable;

  size_t buffered() const { return size_t(writeOffset - ackedOffset); }
  bool hasUnsent() const { return sentOffset < writeOffset || (finQueued && !finSent); }

  // Copies `data` to the end of the send buffer.
  void append(BytesView data) {
    while (!data.empty()) {
      if (chunks.empty() || chunks.back().size() == kChunkSize) {
        chunks.emplace_back();
        chunks.back().reserve(kChunkSize);
      }
      auto& back = chunks.back();
      size_t n = std::min(data.size(), kChunkSize - back.size());
      back.insert(back.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
      data = data.subspan(n);
      writeOffset += n;
    }
  }

  // Received data goes into chunks of this size, not one allocation per
  // packet; the last chunk is reused once read.
  static constexpr size_t kReceiveChunk = 64 * 1024;

  void pushReceived(const uint8_t* data, size_t len) {
    while (len > 0) {
      if (received.empty() || received.back().size() == received.back().capacity()) {
        received.emplace_back();
        received.back().reserve(kReceiveChunk);
      }
      auto& back = received.back();
      size_t n = std::min(len, back.capacity() - back.size());
      back.insert(back.end(), data, data + n);
      data += n;
      len -= n;
      unread += n;
    }
  }

  // Copies as much as fits into `out`; the byte count.
  size_t takeReceived(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size() && !received.empty()) {
      auto& front = received.front();
      size_t k = std::min(out.size() - done, front.size() - frontPos);
      std::memcpy(out.data() + done, front.data() + frontPos, k);
      frontPos += k;
      done += k;
      if (frontPos < front.size()) break;
      frontPos = 0;
      if (received.size() == 1) {
        front.clear();  // keeps its room for what comes next
        break;
      }
      received.pop_front();
    }
    unread -= done;
    return done;
  }

  void dropReceived() {
    received.clear();
    frontPos = 0;
    unread = 0;
  }

  // Frees the chunks the peer has acknowledged in full. The last chunk
  // stays while it has room, since later writes fill it.
  void acknowledge(uint64_t upTo) {
    ackedOffset = std::max(ackedOffset, upTo);
    while (!chunks.empty() && chunksBase + chunks.front().size() <= ackedOffset &&
           (chunks.size() > 1 || chunks.front().size() == kChunkSize)) {
      chunksBase += chunks.front().size();
      chunks.pop_front();
    }
  }
};

}  // namespace p2p::quic
