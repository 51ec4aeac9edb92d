#pragma once
// Hard resource limits, enforced by counting: every connection, pending
// inbound handshake, stream and buffered byte is acquired before use and
// released after. Acquiring past a limit fails with a text that says which
// limit, so the caller can refuse the connection or stream and log why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "p2p/base/result.h"
#include "p2p/net/connmgr/conn_manager.h"

namespace p2p::connmgr {

inline constexpr std::string_view kErrLimit = "resource.limit";

struct ResourceLimits {
  size_t maxConnections = 512;
  size_t maxInboundConnections = 384;
  size_t maxPendingInbound = 64;  // inbound connections still handshaking
  // Of those, from any one source (see inbound_source.h). Eight: an honest
  // handshake takes a few round trips, so even a NAT with several nodes
  // behind it, or a dialer retrying with its second security protocol,
  // rarely has more than two or three under way at once; a flooder behind
  // one address gets no more than these eight slots of the shared pool.
  size_t maxPendingInboundPerSource = 8;
  size_t maxStreamsPerConnection = 256;
  size_t maxStreams = 8192;
  size_t maxBufferedBytes = 256u << 20;  // over all streams and connections
};

Status validate(const ResourceLimits& l);

// Limits that fit a machine with `fileHandles` descriptors for this process
// and `memoryBytes` of memory: connections take at most half the
// descriptors (the rest is for listeners, files, DNS) and about 1 MiB of
// buffers each out of an eighth of the memory; within [16, 8192]. Pending
// inbound handshakes may use a quarter of that again (at least 16): they
// hold a descriptor each but little memory, and a pool that grows with the
// machine takes many more flooding addresses to fill.
ResourceLimits limitsFor(uint64_t fileHandles, uint64_t memoryBytes);
// limitsFor() this process' descriptor limit and the machine's memory; the
// defaults above when either cannot be read.
ResourceLimits systemLimits();

class ResourceCounter {
 public:
  explicit ResourceCounter(ResourceLimits limits = {}) : limits_(limits) {}
  const ResourceLimits& limits() const { return limits_; }

  Status acquireConnection(Direction dir);
  void releaseConnection(Direction dir);
  // `source`: inboundSourceOf() the remote address; empty for a source
  // the per-source bound does not apply to. Release with the same source.
  Status acquirePendingInbound(std::string_view source = {});
  void releasePendingInbound(std::string_view source = {});
  // `openOnConnection`: streams the connection has open already.
  Status acquireStream(size_t openOnConnection);
  void releaseStream();
  Status reserveMemory(size_t bytes);
  void releaseMemory(size_t bytes);

  struct Usage {
    size_t connections = 0, inbound = 0, pendingInbound = 0, streams = 0, bufferedBytes = 0;
  };
  Usage usage() const;

 private:
  const ResourceLimits limits_;
  // No lock: used from the host's executor only (src/p2p/README.md).
  Usage used_;
  // Pending handshakes per source; a source leaves when its count is zero,
  // so this holds at most maxPendingInbound entries.
  std::unordered_map<std::string, size_t> pendingBySource_;
};

}  // namespace p2p::connmgr
