/*
 * Turns a local GET into a chain read from a remote peer. choose() settles the peer and path, or a
 * refusal, without suspending. The handler then takes a slot, asks the peer for its health and, if
 * that succeeds, for the path itself.
 */
#include "qivpeer/bridge/read_endpoint.h"

#include "qivpeer/bridge/local_host.h"
#include "wire/path.h"

namespace qiv::bridge {
namespace {

constexpr std::string_view kChainPrefix = "/qiv-mainnet";
constexpr std::string_view kPeerPrefix = "/peer/";

struct Choice {
  p2p::PeerId peer;
  std::string path;
  int status = 0;  // non-zero: refuse with this status
  // Views a string literal, so it outlives choose(); text built at run time would dangle here.
  std::string_view message;
};

bool freshInRegistry(const Registry& registry, const p2p::PeerId& peer) {
  // Held to the end, because the iterator points into the shared map. An entry with a default time
  // counts as unverified.
  std::lock_guard lock(registry.mu);
  auto it = registry.verified.find(peer);
  if (it == registry.verified.end() || it->second == p2p::Clock::time_point{}) return false;
  return Registry::isFresh(it->second, registry.now());
}

// Steps up to the slot: the peer and the chain-read path, or the refusal.
// Splits work on the target as received; only the branch looks at the
// decoded path.
Choice choose(const ReadEndpointDeps& d, const Request& req) {
  Choice c;
  if (!namesLocalBridge(req)) return {{}, {}, 403, "local bridge only"};
  if (req.method != "GET" || !req.headers.get("Origin").empty()) return {{}, {}, 405, "read only"};

  const std::string target = req.url.pathAndQuery();
  std::string_view t = target;
  if (t.starts_with(kChainPrefix)) {
    // Copied, since t views the local target. "/qiv-mainnet/a?b=1" gives "/a?b=1", so the query
    // string is part of what wire::Path checks.
    c.path = std::string(t.substr(kChainPrefix.size()));
    c.peer = d.fixed;
  }
  // For "/peer/X/qiv-mainnet/a" the ID is "X" and the path "/a". If the prefix was
  // percent-encoded, the branch is still taken but the prefix stays in the text parsed as an ID.
  if (req.url.path.starts_with(kPeerPrefix)) {
    std::string_view rest = t;
    if (rest.starts_with(kPeerPrefix)) rest.remove_prefix(kPeerPrefix.size());
    auto sep = rest.find(kChainPrefix);
    if (sep == std::string_view::npos) return {{}, {}, 404, "404 page not found"};
    auto id = p2p::PeerId::parse(rest.substr(0, sep));
    if (!id) return {{}, {}, 404, "404 page not found"};
    c.peer = *id;
    c.path = std::string(rest.substr(sep + kChainPrefix.size()));
    if (!freshInRegistry(*d.registry, c.peer)) return {{}, {}, 502, "peer unavailable"};
  }
  // Also catches a target that matched neither prefix, and the fixed form when no fixed peer is
  // set: both leave the peer empty.
  if (c.peer.empty() || c.peer == d.self || !wire::Path(c.path)) return {{}, {}, 404, "404 page not found"};
  return c;
}

}  // namespace

Handler readHandler(ReadEndpointDeps deps) {
  auto d = std::make_shared<const ReadEndpointDeps>(std::move(deps));
  return [d](const Request& req, Response& res) -> p2p::Task<void> {
    Choice c = choose(*d, req);
    if (c.status != 0) {
      writeError(res, c.status, c.message);
      co_return;
    }
    auto slot = d->sem->tryAcquire();
    if (!slot) {
      writeError(res, 429, "busy");
      co_return;
    }
    // The slot covers the two queries and the write of the answer.
    res.heldUntilWritten = std::make_shared<SlotGuard::Slot>(std::move(*slot));
    auto health = co_await d->query(c.peer, "/health");
    if (!health) {
      writeError(res, 502, "peer unavailable");
      co_return;
    }
    auto answer = co_await d->query(c.peer, c.path);
    if (!answer) {
      writeError(res, 502, "peer unavailable");
      co_return;
    }
    // Reached only after both queries succeeded, so a peer that failed either one is not
    // remembered.
    d->remember(c.peer);
    writeJson(res, std::string(p2p::asText(*answer)));
  };
}

}  // namespace qiv::bridge
