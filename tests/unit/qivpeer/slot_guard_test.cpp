/*
 * Checks that SlotGuard hands out at most its capacity of slots and gets each one back once. Slots
 * are move-only style handles: moving passes on the duty to give back, and inUse() shows the count
 * after every step, first on one thread and then under contention.
 */
#include "qivpeer/slot_guard.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(SlotGuard, RefusesOnceFullAndTakesBackEveryReleasedSlot) {
  for (size_t capacity : {size_t(0), size_t(1), size_t(8)}) {
    SCOPED_TRACE(capacity);
    SlotGuard g(capacity);
    std::vector<SlotGuard::Slot> held;
    while (auto s = g.tryAcquire()) held.push_back(std::move(*s));
    EXPECT_EQ(held.size(), capacity);
    EXPECT_EQ(g.inUse(), capacity);
    EXPECT_FALSE(g.tryAcquire());
    // Nothing is held at capacity 0, and pop_back on an empty vector is undefined.
    if (capacity == 0) continue;
    held.pop_back();
    EXPECT_EQ(g.inUse(), capacity - 1);
    auto again = g.tryAcquire();
    EXPECT_TRUE(again);
    EXPECT_FALSE(g.tryAcquire());
  }
}

// A moved slot is given back once, by whoever holds it last.
TEST(SlotGuard, MovedAndReleasedSlotsAreCountedOnce) {
  SlotGuard g(2);
  {
    auto a = g.tryAcquire();
    ASSERT_TRUE(a);
    SlotGuard::Slot moved = std::move(*a);
    // Destroying the moved-from slot must not lower the count, since `moved` now owns it.
    a.reset();
    EXPECT_EQ(g.inUse(), 1u);
    auto b = g.tryAcquire();
    ASSERT_TRUE(b);
    EXPECT_EQ(g.inUse(), 2u);
    moved = std::move(*b);  // the slot `moved` held goes back
    EXPECT_EQ(g.inUse(), 1u);
    moved.release();
    EXPECT_EQ(g.inUse(), 0u);
    moved.release();
    EXPECT_EQ(g.inUse(), 0u);
  }
  EXPECT_EQ(g.inUse(), 0u);
}

TEST(SlotGuard, ManyThreadsNeverHoldMoreThanTheCapacity) {
  SlotGuard g(8);
  std::atomic<size_t> holders{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto s = g.tryAcquire();
        if (!s) continue;
        // Counted after acquiring and uncounted before the slot's destructor runs, so `holders`
        // cannot exceed the slots really held.
        size_t now = ++holders;
        size_t seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once the maximum is at least `now`.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --holders;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 8u);
  EXPECT_EQ(g.inUse(), 0u);
}

}  // namespace
}  // namespace qiv
