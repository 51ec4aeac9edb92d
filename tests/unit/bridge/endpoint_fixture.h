#pragma once
// Named peers, a registry on a test clock and remote peers played by
// injected query functions, for the read and pool endpoint tests.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "p2p/crypto/keys.h"
#include "qivpeer/bridge/pool_endpoint.h"
#include "qivpeer/bridge/read_endpoint.h"
#include "qivpeer/registry.h"

namespace qiv::bridge::testing {

// Peers known by one-letter names; "{X}" in a text stands for X's ID.
class Peers {
 public:
  const p2p::PeerId& operator[](const std::string& name) {
    auto it = ids_.find(name);
    if (it == ids_.end()) it = ids_.emplace(name, p2p::crypto::PrivateKey::generateEd25519()->peerId()).first;
    return it->second;
  }
  std::string nameOf(const p2p::PeerId& id) const {
    for (const auto& [n, p] : ids_)
      if (p == id) return n;
    return "?";
  }
  std::string fill(std::string text) {
    for (size_t open; (open = text.find('{')) != std::string::npos;) {
      size_t close = text.find('}', open);
      text.replace(open, close - open + 1, (*this)[text.substr(open + 1, close - open - 1)].toBase58());
    }
    return text;
  }

 private:
  std::map<std::string, p2p::PeerId> ids_;
};

struct TestRegistry {
  std::shared_ptr<p2p::Clock::time_point> now = std::make_shared<p2p::Clock::time_point>(p2p::Clock::now());
  Registry registry{[n = now] { return *n; }};
  void verifiedAgo(const p2p::PeerId& id, p2p::Clock::duration age) {
    std::lock_guard lock(registry.mu);
    registry.verified[id] = *now - age;
  }
  bool fresh(const p2p::PeerId& id) const {
    std::lock_guard lock(registry.mu);
    auto it = registry.verified.find(id);
    return it != registry.verified.end() && Registry::isFresh(it->second, *now);
  }
};

// Remote peers as the endpoints' query functions see them. Every peer
// answers for this chain unless listed otherwise; answers name the peer
// and the path, so a test sees who was asked what.
struct FakeRemotes {
  Peers* peers;
  std::vector<std::string> calls;  // "R /health", "R pool {...}"
  std::set<std::string> otherChain, badJson, poolDown, unreachable;
  // Slots held while the calls run (the endpoints must hold theirs).
  std::shared_ptr<SlotGuard> watched;
  std::vector<size_t> slotsSeen;

  static std::string answer(const std::string& who, const std::string& path) {
    return "{\"path\":\"" + path + "\",\"who\":\"" + who + "\"}";
  }

  QueryFn query() {
    return [this](p2p::PeerId peer, std::string path) -> p2p::Task<p2p::Result<p2p::Bytes>> {
      const std::string who = peers->nameOf(peer);
      calls.push_back(who + " " + path);
      if (watched) slotsSeen.push_back(watched->inUse());
      if (unreachable.count(who)) co_return p2p::fail("failed to dial");
      if (path == "/health" && otherChain.count(who)) co_return p2p::fail("wrong QIV chain");
      if (path != "/health" && badJson.count(who)) co_return p2p::fail("invalid JSON");
      co_return p2p::toBytes(answer(who, path));
    };
  }
  PoolQueryFn queryPool() {
    return [this](p2p::PeerId peer, p2p::Bytes request) -> p2p::Task<p2p::Result<p2p::Bytes>> {
      const std::string who = peers->nameOf(peer);
      calls.push_back(who + " pool " + std::string(p2p::asText(request)));
      if (watched) slotsSeen.push_back(watched->inUse());
      if (poolDown.count(who)) co_return p2p::fail("pool unavailable or rejected request");
      co_return p2p::toBytes("{\"ok\":true,\"who\":\"" + who + "\"}");
    };
  }
};

}  // namespace qiv::bridge::testing
