#pragma once
// What the protocol and bridge suites share: each suite runs in a network
// namespace of its own (so the daemons' fixed local-service ports are the
// suite's alone), starts the fixture local services and its daemons once,
// and runs its tables of cases against them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "fixture_http.h"
#include "http_client.h"
#include "netns.h"
#include "p2p/crypto/keys.h"
#include "qiv_node.h"

namespace qiv::e2e {

// Ports inside a suite's own namespace; nothing else listens there.
inline uint16_t p2pPortOf(int node) { return uint16_t(20000 + node); }
inline uint16_t bridgePortOf(int node) { return uint16_t(21000 + node); }

inline p2p::Result<std::unique_ptr<QivNode>> startQivNode(int index, std::vector<std::string> args,
                                                          std::optional<p2p::crypto::PrivateKey> key = {},
                                                          bool waitForBridge = true) {
  NodeStart how;
  how.program = daemonBinary();
  how.p2pPort = p2pPortOf(index);
  how.bridgePort = bridgePortOf(index);
  how.args = std::move(args);
  how.key = std::move(key);
  how.waitForBridge = waitForBridge;
  return QivNode::start(std::move(how));
}

// A peer ID no node of the test has: never connected, never verified.
inline std::string strangerId() { return p2p::crypto::PrivateKey::generateEd25519()->peerId().toBase58(); }

// Polls `cond` until it holds; the guard only keeps a broken daemon from
// hanging the test.
inline bool pollUntil(const std::function<bool()>& cond, Millis guard = defaultWait) {
  auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(Millis(50));
  }
}

// A requester started with -remote naming a peer verifies that peer with
// its first successful read of /qiv-mainnet/health (the seed dial may
// still be under way at first, so the read is repeated until it passes).
inline HttpReply readUntilAnswered(const QivNode& requester, const std::string& target) {
  HttpReply last;
  pollUntil([&] {
    last = httpGet(requester.bridgePort(), target);
    return last.status == 200;
  });
  return last;
}

// The bridge's plain-text error form.
inline void expectPlainError(const HttpReply& r, unsigned status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r;
  EXPECT_EQ(r.body, message + "\n") << r;
  EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("text/plain; charset=utf-8")) << r;
  EXPECT_EQ(r.header("X-Content-Type-Options"), std::optional<std::string>("nosniff")) << r;
}

// A successful JSON answer: the remote bytes, unchanged.
inline void expectJsonAnswer(const HttpReply& r, const std::string& body) {
  EXPECT_EQ(r.status, 200u) << r;
  EXPECT_EQ(r.body, body) << r;
  EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json")) << r;
  EXPECT_EQ(r.header("Cache-Control"), std::optional<std::string>("no-store")) << r;
}

// Sends each request on a thread of its own, all at once; the replies come
// back in the order given once every exchange has ended.
class ParallelRequests {
 public:
  void start(uint16_t port, const std::vector<HttpRequest>& requests) {
    replies_.resize(requests.size());
    for (size_t i = 0; i < requests.size(); ++i)
      threads_.emplace_back([this, port, i, r = requests[i]] { replies_[i] = exchange(port, r); });
  }
  std::vector<HttpReply> finish() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    return std::move(replies_);
  }
  ~ParallelRequests() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
  std::vector<HttpReply> replies_;
};

// Stops a suite's daemon and reports an unclean end (a crash, a sanitizer
// report at exit) as a failure of the suite.
inline void stopAndCheck(std::unique_ptr<QivNode>& node, const char* name) {
  if (!node) return;
  auto status = node->stop();
  if (status != std::optional<ExitStatus>(exit0))
    ADD_FAILURE() << name << " ended with " << (status ? status->describe() : "no exit") << "; log:\n" << node->log();
  node.reset();
}

}  // namespace qiv::e2e
