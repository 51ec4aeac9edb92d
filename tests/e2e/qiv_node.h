#pragma once
// One running qivpeer for protocol and bridge tests: its own directory and
// key file, the ports it was given, the peer ID and address it announced,
// and its bridge ready to take requests. Stopped by interrupt (so a crash
// at shutdown shows in the exit status) or, failing that, killed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"
#include "process.h"

namespace qiv::e2e {

struct NodeStart {
  std::string program;  // the qivpeer binary
  uint16_t p2pPort = 0;
  uint16_t bridgePort = 0;
  std::vector<std::string> args;  // further flags
  // Written as the key file before the start, so a test can name the
  // node's own ID in its flags; a fresh key is made by the node otherwise.
  std::optional<p2p::crypto::PrivateKey> key;
  // start() returns once the bridge takes connections; tests of the
  // stream protocols alone need not wait for it.
  bool waitForBridge = true;
};

class QivNode {
 public:
  static p2p::Result<std::unique_ptr<QivNode>> start(NodeStart how);
  ~QivNode();
  QivNode(const QivNode&) = delete;
  QivNode& operator=(const QivNode&) = delete;

  const std::string& id() const { return id_; }
  uint16_t bridgePort() const { return bridgePort_; }
  uint16_t p2pPort() const { return p2pPort_; }
  // /ip4/127.0.0.1/tcp/<port>/p2p/<id>, as it announced it.
  const std::string& address() const { return address_; }
  // Its working directory, where its key and peer cache files lie.
  const std::filesystem::path& dir() const { return dir_; }
  Process& process() { return *proc_; }
  // Everything it logged, for failure messages.
  std::string log() const { return proc_->err().text(); }

  // Interrupts it and waits for the exit.
  std::optional<ExitStatus> stop();

 private:
  QivNode() = default;
  std::filesystem::path dir_;
  std::unique_ptr<Process> proc_;
  std::string id_;
  std::string address_;
  uint16_t p2pPort_ = 0;
  uint16_t bridgePort_ = 0;
};

}  // namespace qiv::e2e
