#pragma once
// A TCP proxy that adds a fixed one-way delay, for round-trip tests: the
// kernel here has no netem queueing discipline, so link latency has to be
// made in user space.
//
// Every chunk read from one side is written to the other once `oneWay` has
// passed since it arrived, in arrival order, in both directions; so one
// protocol round trip through the proxy costs 2 x oneWay. A half-close is
// forwarded after the same delay. The TCP handshake itself is not delayed
// (the proxy accepts at once), so a connect costs no round trip here where
// it costs one on a real link.
//
// The proxy runs on a thread of its own; Asio stays inside the .cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "p2p/base/result.h"

namespace qiv::e2e {

struct DelayProxyOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t listenPort = 0;  // 0: any free port
  std::string targetAddress = "127.0.0.1";
  uint16_t targetPort = 0;
  std::chrono::microseconds oneWay{0};
  // Bytes held per direction of a connection; reading from the sender
  // pauses while this much waits for its delay to pass.
  size_t maxBufferedBytes = 1u << 20;
  // Connections open at once; further ones are closed right away.
  size_t maxConnections = 64;
};

class DelayProxy {
 public:
  static p2p::Result<std::unique_ptr<DelayProxy>> start(const DelayProxyOptions& options);
  ~DelayProxy();  // closes every connection and stops the thread
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t port() const;
  const DelayProxyOptions& options() const;
  uint64_t connectionsAccepted() const;  // proxied ones, refused excluded
  uint64_t connectionsRefused() const;   // over maxConnections

 private:
  struct Impl;
  explicit DelayProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::e2e
