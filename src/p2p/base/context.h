#pragma once
// Contexts: a deadline and a cancellation that children inherit, plus the
// markers of a request: the limited-connection marker for stream-opening
// requests, and the role a dial takes in its connection's upgrade. Cheap
// to copy; a copy is the same context.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "p2p/base/result.h"

namespace p2p {

using Clock = std::chrono::steady_clock;

// The side a connection's handshakes put us on: the security handshake's
// initiator and the muxer's client, or their responder and server.
enum class UpgradeRole { Client, Server };

Error contextCanceledError();          // "context canceled"
Error contextDeadlineExceededError();  // "context deadline exceeded"

class Context {
 public:
  // A context that never ends on its own.
  static Context background();

  // A child that also ends at `deadline` (or earlier, with its parent).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  // A child that ends when cancel() is called on it (or with its parent).
  Context withCancel() const;
  // A child that carries the limited-connection marker: streams opened
  // under it may run over a limited (relayed) connection. The reason is
  // for diagnostics only and never leaves the process.
  Context withLimitedConnection(std::string reason) const;
  // A child that asks for a direct connection only: an existing limited
  // connection is not used and does not count as connected, so the host
  // dials the peer directly. It overrides the limited-connection marker.
  Context withDirectOnly() const;
  // A child whose dials take `role` in the upgrade of the connection they
  // make, whichever way its socket was opened. Two peers that dial each
  // other at once may both end up holding an outbound socket of a single
  // TCP connection (a simultaneous open), and then only a role agreed
  // beforehand tells them which one leads. Transports whose connections
  // always have a listening side ignore it, and so does the swarm's dial
  // of a peer, which callers share: it is for a transport's own dial.
  Context withUpgradeRole(UpgradeRole role) const;

  // Ends this context and every child. No effect on the parent.
  void cancel() const;

  bool done() const;
  // Why the context ended; only meaningful when done().
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  std::optional<std::string> limitedReason() const;
  bool directOnly() const;
  std::optional<UpgradeRole> upgradeRole() const;

  // Calls `f` once when the context is cancelled (not on deadline; waiters
  // arm a timer for that). Runs at once if already cancelled. The callback
  // stays registered while the returned handle lives.
  using Registration = std::shared_ptr<void>;
  [[nodiscard]] Registration onCancel(std::function<void()> f) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace p2p
