#pragma once
// The state of one QUIC stream, owned by its connection for as long as
// ngtcp2 may still point into its send buffer, and by the application's
// Stream object while that lives. Include only in .cpp files (Asio timers).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>

#include "p2p/base/buffer_pool.h"
#include "p2p/base/bytes.h"
#include "p2p/base/notifier.h"
#include "p2p/core/connection.h"

namespace p2p::quic {

struct StreamState {
  StreamState(int64_t id, Direction dir, const boost::asio::any_io_executor& ex)
      : id(id), dir(dir), readable(ex), writable(ex) {}

  // ngtcp2 does not copy stream data: it keeps pointing at what it was
  // given until the peer acknowledges it. A chunk is reserved up front and
  // never grows past that, so appending never moves bytes already handed
  // out. Its size follows the write that opens it: a bulk transfer gets
  // full chunks, a request of a few hundred bytes (most streams send one
  // or two) a small one, instead of the full size sitting reserved on
  // every open stream.
  static constexpr size_t kChunkSize = 64 * 1024;
  static constexpr size_t kMinChunkSize = 4 * 1024;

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
  // Data arrives as ngtcp2 decrypts it, in the packet buffer it reuses for
  // the next packet. A reader waiting in readSome lends its own buffer
  // (`readerBuf`): what arrives while it waits is copied straight there,
  // the only copy between the packet and the application. What does not
  // fit, or comes while nobody waits, is kept until read: a little of it
  // (a message that waits for its reader) in a small buffer of its own,
  // more in pooled buffers, so many streams with a few bytes each unread
  // do not hold a pooled buffer each.
  static constexpr size_t kSmallReceive = 4096;
  struct Received {
    PooledBuffer pooled;
    std::unique_ptr<uint8_t[]> small;  // kSmallReceive bytes, not zeroed
    size_t size = 0;
    uint8_t* data() { return pooled ? pooled.data() : small.get(); }
    size_t capacity() const { return pooled ? pooled.size() : kSmallReceive; }
  };
  std::deque<Received> received;
  size_t frontPos = 0;
  size_t unread = 0;  // bytes in `received` not read yet
  std::span<uint8_t> readerBuf;
  size_t readerFilled = 0;  // bytes already in readerBuf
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
      if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
        chunks.emplace_back();
        chunks.back().reserve(std::clamp(data.size(), kMinChunkSize, kChunkSize));
      }
      auto& back = chunks.back();
      size_t n = std::min(data.size(), back.capacity() - back.size());
      back.insert(back.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
      data = data.subspan(n);
      writeOffset += n;
    }
  }

  // Hands data to the waiting reader, keeping what does not fit.
  void deliver(const uint8_t* data, size_t len) {
    // Kept data goes first: it is older.
    if (unread == 0 && readerFilled < readerBuf.size()) {
      size_t n = std::min(len, readerBuf.size() - readerFilled);
      std::memcpy(readerBuf.data() + readerFilled, data, n);
      readerFilled += n;
      data += n;
      len -= n;
    }
    while (len > 0) {
      if (received.empty() || received.back().size == received.back().capacity()) {
        Received r;
        if (received.empty() && len <= kSmallReceive) r.small.reset(new uint8_t[kSmallReceive]);
        else r.pooled = PooledBuffer::take();
        received.push_back(std::move(r));
      }
      auto& back = received.back();
      size_t n = std::min(len, back.capacity() - back.size);
      std::memcpy(back.data() + back.size, data, n);
      back.size += n;
      data += n;
      len -= n;
      unread += n;
    }
  }

  // Copies as much kept data as fits into `out`; the byte count. A buffer
  // read to its end goes back to the pool at once.
  size_t takeReceived(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size() && !received.empty()) {
      auto& front = received.front();
      size_t k = std::min(out.size() - done, front.size - frontPos);
      std::memcpy(out.data() + done, front.data() + frontPos, k);
      frontPos += k;
      done += k;
      if (frontPos < front.size) break;
      frontPos = 0;
      received.pop_front();
    }
    unread -= done;
    return done;
  }

  // Drops what was received and not read, also what sits in a waiting
  // reader's buffer; the byte count, for the flow-control credit.
  size_t dropReceived() {
    size_t dropped = unread + readerFilled;
    received.clear();
    frontPos = 0;
    unread = 0;
    readerFilled = 0;
    return dropped;
  }

  // Frees the chunks the peer has acknowledged in full, the last one too:
  // a stream that is quiet after its request holds no send buffer while it
  // stays open.
  void acknowledge(uint64_t upTo) {
    ackedOffset = std::max(ackedOffset, upTo);
    while (!chunks.empty() && chunksBase + chunks.front().size() <= ackedOffset) {
      chunksBase += chunks.front().size();
      chunks.pop_front();
    }
  }
};

}  // namespace p2p::quic
