#include "mdns/allocation_counter.h"

#include <malloc.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QIV_HEAP_IS_OURS 0
#else
#define QIV_HEAP_IS_OURS 1
#endif

namespace qiv::bench {
namespace {

// The benchmark runs on one thread; counting is off outside a scope.
bool counting = false;
Allocations counted;
long long held = 0;

#if QIV_HEAP_IS_OURS

void onAlloc(void* p) {
  if (!counting || !p) return;
  size_t n = malloc_usable_size(p);
  ++counted.calls;
  counted.bytes += n;
  held += (long long)n;
  if (held > 0 && size_t(held) > counted.peak) counted.peak = size_t(held);
}

void onFree(void* p) {
  if (counting && p) held -= (long long)malloc_usable_size(p);
}
#endif

}  // namespace

bool allocationsCounted() { return QIV_HEAP_IS_OURS; }

AllocationScope::AllocationScope() {
  counted = {};
  held = 0;
  counting = true;
}
AllocationScope::~AllocationScope() { counting = false; }
Allocations AllocationScope::result() const { return counted; }

}  // namespace qiv::bench

#if QIV_HEAP_IS_OURS
// glibc's allocator under its internal names; the program's own malloc
// and friends wrap them, and every library in the process calls these.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  qiv::bench::onAlloc(p);
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  qiv::bench::onAlloc(p);
  return p;
}
void* realloc(void* old, size_t n) {
  qiv::bench::onFree(old);
  void* p = __libc_realloc(old, n);
  qiv::bench::onAlloc(p);
  return p;
}
void* aligned_alloc(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  qiv::bench::onAlloc(p);
  return p;
}
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  qiv::bench::onAlloc(p);
  *out = p;
  return 0;
}
void free(void* p) {
  qiv::bench::onFree(p);
  __libc_free(p);
}
}
#endif
