#pragma once
// The js-libp2p side of the benchmark: tests/interop/peer.mjs as the js
// listener, bench/js/host_bench_dialer.mjs as the js dialer, both run by
// node with the packages tests/interop has installed.
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "p2p/multiformats/multiaddr.h"

namespace qiv::bench {

class JsRuntime {
 public:
  // Checks that node and the packages are there, and prepares a scratch
  // folder from which the dialer script finds tests/interop's packages
  // (node looks for packages next to the script's real location).
  static p2p::Result<std::unique_ptr<JsRuntime>> prepare(const std::string& sourceDir, const std::string& node);
  ~JsRuntime();

  const std::string& interopDir() const { return interopDir_; }
  // The node command line up to the script: node and the polyfill.
  std::vector<std::string> nodeCommand() const;
  std::string dialerScript() const { return scratch_ + "/host_bench_dialer.mjs"; }
  std::string version() const { return version_; }

 private:
  JsRuntime() = default;
  std::string node_, interopDir_, scratch_, version_;
};

// A running `peer.mjs listen --security <security>`.
struct JsListener {
  std::unique_ptr<Child> process;
  p2p::PeerInfo info;
  std::string target;  // its loopback address with /p2p/<id>, for dialers

  static p2p::Result<JsListener> start(const JsRuntime& js, const std::string& security);
  // The same listening on `listenAddr` (e.g. a QUIC address) instead.
  static p2p::Result<JsListener> start(const JsRuntime& js, const std::string& security,
                                       const std::string& listenAddr);
};

// Runs the js dialer against `target` with `args` (after --security) and
// returns the times it reports, in milliseconds.
p2p::Result<std::vector<double>> runJsDialer(const JsRuntime& js, const std::string& target,
                                             const std::string& security, const std::vector<std::string>& args);

}  // namespace qiv::bench
