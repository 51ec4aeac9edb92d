#pragma once
// A counting semaphore whose acquire never waits: a worker that finds every
// slot taken is refused at once. A taken slot is a move-only handle that
// gives the slot back when it goes away, so every path releases it.
#include <atomic>
#include <cstddef>
#include <optional>

namespace qiv {

class SlotGuard {
 public:
  class Slot {
   public:
    Slot(Slot&& o) noexcept : guard_(o.guard_) { o.guard_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        guard_ = o.guard_;
        o.guard_ = nullptr;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release() {
      if (guard_) guard_->inUse_.fetch_sub(1, std::memory_order_acq_rel);
      guard_ = nullptr;
    }

   private:
    friend class SlotGuard;
    explicit Slot(SlotGuard* g) : guard_(g) {}
    SlotGuard* guard_;
  };

  explicit SlotGuard(size_t capacity) : capacity_(capacity) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

  // A slot, or nothing when all are taken.
  std::optional<Slot> tryAcquire() {
    size_t n = inUse_.load(std::memory_order_acquire);
    while (n < capacity_) {
      if (inUse_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return Slot(this);
    }
    return std::nullopt;
  }
  size_t inUse() const { return inUse_.load(std::memory_order_acquire); }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::atomic<size_t> inUse_{0};
};

}  // namespace qiv
