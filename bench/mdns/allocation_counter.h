#pragma once
// Counts what the C heap hands out while a scope is open: calls, bytes
// asked for, and the most bytes held at once. Both decoders under
// comparison (ours through operator new, libldns through malloc) end in
// the C allocator, so one hook sees them alike. Works only where this
// program's malloc is its own, not under a sanitizer that owns the heap.
#include <cstddef>

namespace qiv::bench {

struct Allocations {
  size_t calls = 0;
  size_t bytes = 0;
  size_t peak = 0;  // bytes held at once above what was held at the start
};

// False in a sanitizer build: the figures would all read zero.
bool allocationsCounted();

class AllocationScope {
 public:
  AllocationScope();
  ~AllocationScope();
  Allocations result() const;

 private:
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;
};

}  // namespace qiv::bench
