/*
 * Lends buffers from a thread-local stack of free ones and allocates when that is empty or the
 * request exceeds kSize. Taking and releasing update the same per-thread list and count, and size_
 * decides whether a buffer may be kept.
 */
#include "p2p/base/buffer_pool.h"

#include <algorithm>
#include <vector>

namespace p2p {
namespace {

struct FreeList {
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  long lent = 0;
};

FreeList& freeList() {
  thread_local FreeList list;
  return list;
}

}  // namespace

PooledBuffer PooledBuffer::take(size_t size) {
  PooledBuffer b;
  ++freeList().lent;
  auto& list = freeList().buffers;
  if (size <= kSize && !list.empty()) {
    b.data_ = std::move(list.back());
    list.pop_back();
    b.size_ = kSize;
    return b;
  }
  b.size_ = std::max(size, kSize);
  b.data_.reset(new uint8_t[b.size_]);  // not value-initialised: no zero-fill
  return b;
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& o) noexcept {
  if (this != &o) {
    // The buffer held so far goes back first, so the lent count stays right.
    release();
    data_ = std::move(o.data_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

void PooledBuffer::release() {
  // An empty or moved-from object was already accounted for, so releasing it changes no count.
  if (!data_) return;
  --freeList().lent;
  auto& list = freeList().buffers;
  if (size_ == kSize && list.size() < kKeptPerThread) list.push_back(std::move(data_));
  data_.reset();
  size_ = 0;
}

size_t PooledBuffer::keptByThisThread() { return freeList().buffers.size(); }
long PooledBuffer::lentByThisThread() { return freeList().lent; }

}  // namespace p2p
