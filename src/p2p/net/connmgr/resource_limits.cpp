/*
 * Sizes the limits to the machine and counts use against them. systemLimits() reads the descriptor
 * limit and the memory, and limitsFor() turns them into numbers. In the counter, an acquire checks
 * its bounds before it changes a count, so a refused one leaves nothing to release. Releases stop
 * at zero.
 */
#include "p2p/net/connmgr/resource_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace p2p::connmgr {
namespace {

constexpr uint64_t kMinConnections = 16;
constexpr uint64_t kMaxConnections = 8192;
constexpr uint64_t kBytesPerConnection = 1u << 20;

Error limitHit(std::string_view what, size_t limit) {
  return Error(kErrLimit, "resource limit: " + std::string(what) + " (" + std::to_string(limit) + ")");
}

// Subtracts without going below zero: a release without its acquire is a
// bug elsewhere, and must not turn into a huge count that blocks everything.
void decrease(size_t& counter, size_t by) { counter -= std::min(counter, by); }

}  // namespace

Status validate(const ResourceLimits& l) {
  if (l.maxConnections == 0) return fail("resource limits: no connections allowed");
  if (l.maxInboundConnections > l.maxConnections) {
    return fail("resource limits: more inbound connections than connections");
  }
  if (l.maxPendingInboundPerSource == 0) return fail("resource limits: no inbound handshakes allowed per address");
  if (l.maxStreamsPerConnection > l.maxStreams) {
    return fail("resource limits: more streams per connection than streams");
  }
  return {};
}

ResourceLimits limitsFor(uint64_t fileHandles, uint64_t memoryBytes) {
  uint64_t byHandles = fileHandles / 2;
  uint64_t byMemory = memoryBytes / 8 / kBytesPerConnection;
  // The scarcer resource decides. With 1024 descriptors and 8 GiB, handles give 512 and memory
  // 1024, so 512 connections, 384 of them inbound, and 128 pending handshakes. The floor of 16
  // holds even where the resources would give less.
  uint64_t conns = std::clamp(std::min(byHandles, byMemory), kMinConnections, kMaxConnections);
  ResourceLimits l;
  l.maxConnections = size_t(conns);
  l.maxInboundConnections = size_t(conns - conns / 4);
  l.maxPendingInbound = size_t(std::max<uint64_t>(16, conns / 4));
  l.maxStreamsPerConnection = 256;
  // At the floor, 16 * 16 is exactly the 256 allowed per connection, so the result still passes
  // validate().
  l.maxStreams = size_t(std::max<uint64_t>(conns * 16, l.maxStreamsPerConnection));
  // The second term matters when the floor raised the count: 64 MiB of memory gives 8 MiB by the
  // eighth, but 16 connections get 16 MiB.
  l.maxBufferedBytes = size_t(std::max<uint64_t>(memoryBytes / 8, conns * kBytesPerConnection));
  return l;
}

ResourceLimits systemLimits() {
  rlimit fd{};
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
  if (getrlimit(RLIMIT_NOFILE, &fd) != 0 || pages <= 0 || pageSize <= 0) return {};
  // Without a descriptor limit, memory or the upper clamp decides.
  uint64_t handles = fd.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(fd.rlim_cur);
  return limitsFor(handles, uint64_t(pages) * uint64_t(pageSize));
}

Status ResourceCounter::acquireConnection(Direction dir) {
  if (used_.connections >= limits_.maxConnections) return fail(limitHit("too many connections", limits_.maxConnections));
  if (dir == Direction::Inbound && used_.inbound >= limits_.maxInboundConnections) {
    return fail(limitHit("too many inbound connections", limits_.maxInboundConnections));
  }
  ++used_.connections;
  if (dir == Direction::Inbound) ++used_.inbound;
  return {};
}

// Needs the direction given on acquire, as an inbound connection is counted twice, in the total
// and in the inbound count.
void ResourceCounter::releaseConnection(Direction dir) {
  decrease(used_.connections, 1);
  if (dir == Direction::Inbound) decrease(used_.inbound, 1);
}

Status ResourceCounter::acquirePendingInbound(std::string_view source) {
  if (used_.pendingInbound >= limits_.maxPendingInbound) {
    return fail(limitHit("too many inbound handshakes in progress", limits_.maxPendingInbound));
  }
  if (!source.empty()) {
    auto it = pendingBySource_.find(std::string(source));
    size_t fromSource = it == pendingBySource_.end() ? 0 : it->second;
    if (fromSource >= limits_.maxPendingInboundPerSource) {
      return fail(limitHit("too many inbound handshakes in progress from one address",
                           limits_.maxPendingInboundPerSource));
    }
    // The entry is made only once both bounds have passed, so a refusal adds no source to the map.
    if (it == pendingBySource_.end()) it = pendingBySource_.emplace(std::string(source), 0).first;
    ++it->second;
  }
  ++used_.pendingInbound;
  return {};
}

void ResourceCounter::releasePendingInbound(std::string_view source) {
  decrease(used_.pendingInbound, 1);
  if (source.empty()) return;
  auto it = pendingBySource_.find(std::string(source));
  if (it == pendingBySource_.end()) return;
  decrease(it->second, 1);
  if (it->second == 0) pendingBySource_.erase(it);
}

// Only the total is counted here; the number per connection is the caller's to keep.
Status ResourceCounter::acquireStream(size_t openOnConnection) {
  if (openOnConnection >= limits_.maxStreamsPerConnection) {
    return fail(limitHit("too many streams on the connection", limits_.maxStreamsPerConnection));
  }
  if (used_.streams >= limits_.maxStreams) return fail(limitHit("too many streams", limits_.maxStreams));
  ++used_.streams;
  return {};
}

void ResourceCounter::releaseStream() {
  decrease(used_.streams, 1);
}

Status ResourceCounter::reserveMemory(size_t bytes) {
  // Compares with the room left, because adding `bytes` to the count first could wrap. With a
  // limit of 100 and 90 in use, 10 more fit and 11 fail. The min keeps the subtraction from going
  // below zero.
  if (bytes > limits_.maxBufferedBytes - std::min(used_.bufferedBytes, limits_.maxBufferedBytes)) {
    return fail(limitHit("too many bytes buffered", limits_.maxBufferedBytes));
  }
  used_.bufferedBytes += bytes;
  return {};
}

void ResourceCounter::releaseMemory(size_t bytes) {
  decrease(used_.bufferedBytes, bytes);
}

ResourceCounter::Usage ResourceCounter::usage() const {
  return used_;
}

}  // namespace p2p::connmgr
