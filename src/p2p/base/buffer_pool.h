#pragma once
// Large scratch buffers lent to connections only while bytes are in flight.
// An idle connection holds none, so what it costs at rest is its state, not
// its buffers; a busy one borrows a buffer for a read or a send and gives it
// back as soon as nothing partial is left in it. Buffers are not zeroed:
// every user writes before it reads.
//
// The free list is per thread: a host and its connections live on one
// executor, so lending and returning never take a lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace p2p {

class PooledBuffer {
 public:
  // What one buffer holds: room for a 256 KiB batch of frames plus their
  // framing, and for several full Noise messages per read.
  static constexpr size_t kSize = 264 * 1024;
  // Free buffers a thread keeps for reuse; more are freed on return.
  static constexpr size_t kKeptPerThread = 4;

  PooledBuffer() = default;
  // Borrows a buffer of kSize bytes, or of `size` when that is larger (those
  // are not kept on return).
  static PooledBuffer take(size_t size = kSize);
  PooledBuffer(PooledBuffer&& o) noexcept : data_(std::move(o.data_)), size_(o.size_) { o.size_ = 0; }
  PooledBuffer& operator=(PooledBuffer&& o) noexcept;
  ~PooledBuffer() { release(); }

  // Gives the buffer back; the object is then empty.
  void release();
  explicit operator bool() const { return data_ != nullptr; }
  uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::span<uint8_t> span() const { return {data_.get(), size_}; }

  // Free buffers kept by the calling thread, and buffers it lent that are
  // not back yet (for tests and benchmarks; a buffer returned on another
  // thread counts there).
  static size_t keptByThisThread();
  static long lentByThisThread();

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace p2p
