#pragma once
// The js-libp2p peer (tests/interop/peer.mjs) as a child process: `listen`
// peers that run until stopped, and `dial` runs that print one result line.
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "json_line.h"

namespace qiv::interop {

// Bounds for waiting on the js peer. Generous: node starts slowly and the
// tests may share the machine with a sanitizer build. They only keep a
// broken test from hanging; nothing is measured against them.
inline constexpr Millis kStartWait{60'000};
inline constexpr Millis kEventWait{30'000};
// js's own deadline for a dial run (its --timeout), and our wait for it.
inline constexpr Millis kJsDialTimeout{60'000};
inline constexpr Millis kResultWait{kJsDialTimeout + Millis(30'000)};

// The folder holding peer.mjs, and whether its npm packages are installed.
std::string interopDir();
bool jsPackagesInstalled();

class JsPeer {
 public:
  // `listen` with these options; returns once it prints its peer ID and
  // addresses.
  static p2p::Result<std::unique_ptr<JsPeer>> listen(const std::vector<std::string>& options);
  // Another script of this folder that, like `listen`, first prints its
  // peer ID and addresses.
  static p2p::Result<std::unique_ptr<JsPeer>> listenWith(const std::string& script, const std::vector<std::string>& args);
  // `dial <target>` with these options (--timeout is added); the result
  // line is read with result().
  static p2p::Result<std::unique_ptr<JsPeer>> dial(const std::string& target, std::vector<std::string> options);

  // Another script of this folder (relay_peer.mjs, say) with `args`;
  // returns at once, its lines are read with next() and nextEvent().
  static p2p::Result<std::unique_ptr<JsPeer>> script(const std::string& file, std::vector<std::string> args);

  const std::string& peerId() const { return peerId_; }
  const std::vector<std::string>& addrs() const { return addrs_; }  // each ends in /p2p/<id>

  // Lines are taken once each. The first line not yet taken:
  p2p::Result<JsonLine> next(Millis timeout = kEventWait);
  // The first line not yet taken with "event": `event` for which `match`
  // holds, so events can be awaited in any order.
  p2p::Result<JsonLine> nextEvent(std::string_view event, const std::function<bool(const JsonLine&)>& match = nullptr,
                                  Millis timeout = kEventWait);
  // From now on lines before the last one taken are passed over, for
  // events that must come after it.
  void passOverEarlierLines() { floor_ = lastTaken_; }
  // A dial run's result line.
  p2p::Result<JsonLine> result() { return next(kResultWait); }

  // Stops the peer (end of its input) and waits for it to exit.
  std::optional<int> stop();
  ChildProcess& process() { return *child_; }
  // Everything printed so far, for failure messages.
  std::string transcript() const;

 private:
  static p2p::Result<std::unique_ptr<JsPeer>> start(std::vector<std::string> args, const std::string& script = "peer.mjs");
  // Calls `want` on each line not yet taken, from the first, waiting for
  // more until it accepts one (which is then taken) or time is up.
  std::optional<JsonLine> take(const std::function<bool(const JsonLine&)>& want, Millis timeout);

  std::unique_ptr<ChildProcess> child_;
  std::vector<bool> taken_;
  size_t lastTaken_ = 0;
  size_t floor_ = 0;
  std::string peerId_;
  std::vector<std::string> addrs_;
};

}  // namespace qiv::interop
