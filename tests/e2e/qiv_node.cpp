/*
 * Runs one qivpeer process in a fresh temporary directory and learns its address and ID from its
 * own log. The key file, if one is given, must exist before the spawn; the announcement is awaited
 * next, and the bridge port is polled last. A unique_ptr owns the half-built node from the first
 * step, so after an early return the destructor kills whatever was spawned and removes the
 * directory.
 */
#include "qiv_node.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "daemon_output.h"
#include "tcp_client.h"

namespace qiv::e2e {

namespace fs = std::filesystem;

namespace {

p2p::Status writeKey(const fs::path& path, const p2p::crypto::PrivateKey& key) {
  p2p::Bytes encoded = key.marshal();
  fs::path tmp = path;
  tmp += ".writing";
  // The key is written under a second name and renamed once complete, so the final path never
  // shows a partial key. O_EXCL turns a leftover ".writing" file into an error.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return p2p::fail("create " + tmp.string());
  bool ok = ::write(fd, encoded.data(), encoded.size()) == ssize_t(encoded.size());
  // close() stands first so that it runs even after a short write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return p2p::fail("write " + path.string());
  }
  return {};
}

// The bridge listens once start-up is through; until then a connect is
// refused.
bool waitForListener(uint16_t port, Millis guard) {
  auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(Millis(20));
  }
  return false;
}

}  // namespace

p2p::Result<std::unique_ptr<QivNode>> QivNode::start(NodeStart how) {
  std::unique_ptr<QivNode> node(new QivNode());
  std::string templ = (fs::temp_directory_path() / "qivpeer-node-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return p2p::fail("mkdtemp " + templ);
  node->dir_ = templ;
  node->p2pPort_ = how.p2pPort;
  node->bridgePort_ = how.bridgePort;
  if (how.key) {
    if (auto st = writeKey(node->dir_ / "node.key", *how.key); !st) return st.error();
  }
  SpawnOptions s;
  s.program = how.program;
  // The key path is relative: it resolves in the directory set as cwd below.
  s.args = {"-port=" + std::to_string(how.p2pPort), "-bridge=" + std::to_string(how.bridgePort), "-key=node.key"};
  s.args.insert(s.args.end(), how.args.begin(), how.args.end());
  s.cwd = node->dir_.string();
  auto proc = Process::spawn(s);
  if (!proc) return proc.error();
  node->proc_ = std::move(*proc);

  const std::string own = "/ip4/127.0.0.1/tcp/" + std::to_string(how.p2pPort) + "/p2p/";
  auto at = node->proc_->waitForLine([&](const std::string& l) { return l.find(" P2P address " + own) != std::string::npos; });
  if (!at) return p2p::fail("qivpeer announced no loopback address; log:\n" + node->log());
  std::string line = node->proc_->err().lines().at(*at);
  node->address_ = line.substr(line.find(own));
  node->id_ = node->address_.substr(own.size());
  if (how.waitForBridge && !waitForListener(how.bridgePort, defaultWait))
    return p2p::fail("qivpeer's bridge did not listen on " + std::to_string(how.bridgePort) + "; log:\n" + node->log());
  return node;
}

std::optional<ExitStatus> QivNode::stop() {
  if (auto st = proc_->interrupt(); !st) proc_->kill();
  return proc_->waitExit();
}

QivNode::~QivNode() {
  if (proc_) {
    proc_->kill();
    proc_->waitExit();
  }
  // The error_code overload reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace qiv::e2e
