// Counts the bytes a process moves with memcpy, memmove and memset, and
// the bytes it hands to sockets (send, sendto, sendmsg), for
// bench/run-copy-count.sh: preloaded (LD_PRELOAD) into a benchmark, it
// shows how many times each byte sent is copied or zero-filled in user
// space, OpenSSL's copies included (the kernel's are not). Prints its
// totals to stderr at exit.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

static atomic_ullong copied, moved, filled, sent;

typedef void* (*copy_fn)(void*, const void*, size_t);
typedef void* (*fill_fn)(void*, int, size_t);
static copy_fn real_memcpy, real_memmove;
static fill_fn real_memset;

// Byte loops for the moment before the real functions are found (dlsym
// itself may copy); the compiler must not turn them back into calls.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) static void* slow_move(void* d, const void* s, size_t n) {
  unsigned char* dst = d;
  const unsigned char* src = s;
  if (dst < src)
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  else
    for (size_t i = n; i > 0; --i) dst[i - 1] = src[i - 1];
  return d;
}
__attribute__((optimize("no-tree-loop-distribute-patterns"))) static void* slow_fill(void* d, int c, size_t n) {
  unsigned char* dst = d;
  for (size_t i = 0; i < n; ++i) dst[i] = (unsigned char)c;
  return d;
}

static int resolving;
static void resolve(void) {
  if (resolving) return;
  resolving = 1;
  real_memcpy = (copy_fn)dlsym(RTLD_NEXT, "memcpy");
  real_memmove = (copy_fn)dlsym(RTLD_NEXT, "memmove");
  real_memset = (fill_fn)dlsym(RTLD_NEXT, "memset");
}

void* memcpy(void* d, const void* s, size_t n) {
  atomic_fetch_add_explicit(&copied, n, memory_order_relaxed);
  if (!real_memcpy) resolve();
  return real_memcpy ? real_memcpy(d, s, n) : slow_move(d, s, n);
}

void* memmove(void* d, const void* s, size_t n) {
  atomic_fetch_add_explicit(&moved, n, memory_order_relaxed);
  if (!real_memmove) resolve();
  return real_memmove ? real_memmove(d, s, n) : slow_move(d, s, n);
}

void* memset(void* d, int c, size_t n) {
  atomic_fetch_add_explicit(&filled, n, memory_order_relaxed);
  if (!real_memset) resolve();
  return real_memset ? real_memset(d, c, n) : slow_fill(d, c, n);
}

typedef ssize_t (*send_fn)(int, const void*, size_t, int);
typedef ssize_t (*sendmsg_fn)(int, const struct msghdr*, int);
typedef ssize_t (*sendto_fn)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);

ssize_t send(int fd, const void* buf, size_t n, int flags) {
  static send_fn real;
  if (!real) real = (send_fn)dlsym(RTLD_NEXT, "send");
  ssize_t r = real(fd, buf, n, flags);
  if (r > 0) atomic_fetch_add_explicit(&sent, (unsigned long long)r, memory_order_relaxed);
  return r;
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  static sendmsg_fn real;
  if (!real) real = (sendmsg_fn)dlsym(RTLD_NEXT, "sendmsg");
  ssize_t r = real(fd, msg, flags);
  if (r > 0) atomic_fetch_add_explicit(&sent, (unsigned long long)r, memory_order_relaxed);
  return r;
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t tolen) {
  static sendto_fn real;
  if (!real) real = (sendto_fn)dlsym(RTLD_NEXT, "sendto");
  ssize_t r = real(fd, buf, n, flags, to, tolen);
  if (r > 0) atomic_fetch_add_explicit(&sent, (unsigned long long)r, memory_order_relaxed);
  return r;
}

__attribute__((destructor)) static void report(void) {
  fprintf(stderr, "copy_counter: memcpy %llu memmove %llu memset %llu sent %llu\n", (unsigned long long)copied,
          (unsigned long long)moved, (unsigned long long)filled, (unsigned long long)sent);
}
