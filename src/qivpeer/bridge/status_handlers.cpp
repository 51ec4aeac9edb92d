/*
 * Answers three read-only status routes with JSON about the node, its verified peers and its open
 * connections. Each handler first refuses a request that does not name the local bridge, then one
 * that readOnlyRequest rejects, and only then collects data. Facts about the host come through
 * HostFacts, and the registry is read under its lock. The self document is kept between requests
 * and rebuilt when its facts change; the other two are built anew each time.
 */
#include "qivpeer/bridge/status_handlers.h"

#include <algorithm>

#include "json/writer.h"
#include "p2p/host/basic/host.h"
#include "qivpeer/address_classes.h"
#include "qivpeer/bridge/local_host.h"
#include "qivpeer/chain.h"

namespace qiv::bridge {
namespace {

// Shares ownership of the host, so the host lives at least as long as any handler holding these
// facts.
class LiveHost final : public HostFacts {
 public:
  explicit LiveHost(std::shared_ptr<p2p::host::Host> h) : h_(std::move(h)) {}
  p2p::PeerId id() const override { return h_->id(); }
  std::vector<p2p::Multiaddr> addrs() const override { return h_->addrs(); }
  std::vector<p2p::ConnectionInfo> connections() const override { return h_->connections(); }
  HostedRelayReservation::Status relayStatus(const HostedRelayReservation& r) const override { return r.status(*h_); }

 private:
  std::shared_ptr<p2p::host::Host> h_;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void writeDocument(Response& res, std::string doc) {
  // The line feed is added here so that the document functions return bare JSON. handleSelf does
  // not come this way, because its memo text already ends with one.
  doc.push_back('\n');
  writeJson(res, std::move(doc));
}

}  // namespace

std::shared_ptr<HostFacts> factsOf(std::shared_ptr<p2p::host::Host> host) {
  return std::make_shared<LiveHost>(std::move(host));
}

bool readOnlyRequest(const Request& req) {
  return req.method == "GET" && req.headers.get("Origin").empty() && req.url.rawQuery.empty();
}

namespace {

std::string selfDocumentOf(const p2p::PeerId& id, const std::vector<p2p::Multiaddr>& addrs, bool relayEnabled,
                           const HostedRelayReservation::Status& relay) {
  const std::string self = id.toBase58();
  std::vector<std::string> addresses, publicCandidates;
  for (const auto& a : addrs) {
    std::string text = a.toString() + "/p2p/" + self;
    // This copy must come before the next line moves text away. A public address therefore appears
    // in both lists.
    if (directPublic(a)) publicCandidates.push_back(text);
    addresses.push_back(std::move(text));
  }
  json::SortedObject doc;
  doc.stringArray("addresses", addresses)
      .string("checkpoint", chainCheckpoint)
      .string("genesis", chainGenesis)
      .raw("hosted_relay_reservation", relay.json())
      .string("network", chainNetwork)
      .string("peer", self)
      .stringArray("public_candidates", publicCandidates)
      .boolean("relay_enabled", relayEnabled);
  return doc.text();
}

bool sameRelayStatus(const HostedRelayReservation::Status& a, const HostedRelayReservation::Status& b) {
  // These fields decide whether the kept self document is still current. A field added to Status
  // and shown by its json() must be compared here too, or refresh() would go on returning the old
  // text.
  return a.address == b.address && a.expires == b.expires && a.lastError == b.lastError && a.state == b.state;
}

// The last /qiv-self document and the facts it was made of. The document
// is a function of those facts alone, and building it (base58 of the ID
// per address, address texts, the JSON) costs far more than asking for
// the facts, so an unchanged set of facts answers with the same text.
struct SelfDocumentMemo {
  bool filled = false;
  p2p::PeerId id;
  std::vector<p2p::Multiaddr> addrs;
  HostedRelayReservation::Status relay;
  std::string text;  // with the line feed

  // Asks for the facts on each call but rebuilds only when one differs; a mere change in the order
  // of the addresses counts. relayEnabled is not compared, so one memo must be used with one value
  // of it, as handleSelf does. The returned reference points at text, which the next rebuild
  // overwrites.
  const std::string& refresh(const HostFacts& host, bool relayEnabled, const HostedRelayReservation& reservation) {
    auto nowId = host.id();
    auto nowAddrs = host.addrs();
    auto nowRelay = host.relayStatus(reservation);
    if (!filled || nowId != id || nowAddrs != addrs || !sameRelayStatus(nowRelay, relay)) {
      text = selfDocumentOf(nowId, nowAddrs, relayEnabled, nowRelay);
      text.push_back('\n');
      id = std::move(nowId);
      addrs = std::move(nowAddrs);
      relay = std::move(nowRelay);
      filled = true;
    }
    return text;
  }
};

}  // namespace

std::string selfDocument(const HostFacts& host, bool relayEnabled, const HostedRelayReservation& reservation) {
  return selfDocumentOf(host.id(), host.addrs(), relayEnabled, host.relayStatus(reservation));
}

std::string peersDocument(const Registry& registry) {
  std::vector<std::string> peers;
  {
    // The lock covers only the walk of the verified peers; sorting and writing the JSON happen
    // after it is released. The time is read once, so that all entries are measured against the
    // same moment.
    std::lock_guard lock(registry.mu);
    const auto now = registry.now();
    for (const auto& [id, at] : registry.verified) {
      if (Registry::isFresh(at, now)) peers.push_back(id.toBase58());
    }
  }
  // Sorting the base58 texts makes the output independent of the order in which the registry holds
  // its peers.
  std::sort(peers.begin(), peers.end());
  json::SortedObject doc;
  doc.stringArray("peers", peers);
  return doc.text();
}

std::string connectionsDocument(const HostFacts& host, const Registry& registry) {
  json::Writer rows;
  rows.beginArray();
  {
    // The registry lock is held across the walk of the host's list (the
    // lock order is registry first, then the host's own locks).
    std::lock_guard lock(registry.mu);
    const auto now = registry.now();
    // There is one row per connection, in the host's order, so a peer with two connections appears
    // twice.
    for (const auto& c : host.connections()) {
      const std::string remote = c.remoteAddr.toString();
      const std::string local = c.localAddr.toString();
      bool verified = false;
      if (auto it = registry.verified.find(c.remotePeer); it != registry.verified.end()) {
        // A default time point counts as not verified, whatever isFresh would say of it. A peer
        // absent from the registry keeps the false set above.
        verified = it->second != p2p::Clock::time_point{} && Registry::isFresh(it->second, now);
      }
      // relay and quic are judged from the address texts, and either end is enough: a remote
      // address containing "/p2p-circuit" sets relay even when the local one lacks it.
      rows.beginObject()
          .key("peer").string(c.remotePeer.toBase58())
          .key("remote").string(remote)
          .key("local").string(local)
          .key("relay").boolean(contains(remote, "/p2p-circuit") || contains(local, "/p2p-circuit"))
          .key("quic").boolean(contains(remote, "/quic-v1") || contains(local, "/quic-v1"))
          .key("qiv_verified_recently").boolean(verified)
          .endObject();
    }
  }
  rows.endArray();
  json::SortedObject doc;
  doc.raw("connections", rows.text()).string("self", host.id().toBase58());
  return doc.text();
}

Handler handleSelf(std::shared_ptr<HostFacts> host, bool relayEnabled, const HostedRelayReservation& reservation) {
  // Only a pointer is kept, so the reservation must outlive the handler.
  const HostedRelayReservation* r = &reservation;
  // Handlers run on the node's one event loop: the memo needs no lock.
  auto memo = std::make_shared<SelfDocumentMemo>();
  // The captures live in the lambda object, not in the task it returns, so the handler must stay
  // alive until the task has finished. Copies of the handler share one memo through the
  // shared_ptr.
  return [host, relayEnabled, r, memo](const Request& req, Response& res) -> p2p::Task<void> {
    if (!namesLocalBridge(req)) {
      refuseForeignHost(res);
      co_return;
    }
    if (!readOnlyRequest(req)) {
      writeError(res, 405, "read only");
      co_return;
    }
    writeJson(res, memo->refresh(*host, relayEnabled, *r));
  };
}

Handler handlePeers(const Registry& registry) {
  // The registry is not copied: it must outlive the handler, and each request sees its contents at
  // that moment.
  const Registry* reg = &registry;
  return [reg](const Request& req, Response& res) -> p2p::Task<void> {
    if (!namesLocalBridge(req)) {
      refuseForeignHost(res);
      co_return;
    }
    if (!readOnlyRequest(req)) {
      writeError(res, 405, "read only");
      co_return;
    }
    writeDocument(res, peersDocument(*reg));
  };
}

Handler handleConnections(std::shared_ptr<HostFacts> host, const Registry& registry) {
  // The host facts are shared but the registry is only pointed to, so the registry's owner must
  // keep it alive as long as this handler can run.
  const Registry* reg = &registry;
  return [host, reg](const Request& req, Response& res) -> p2p::Task<void> {
    if (!namesLocalBridge(req)) {
      refuseForeignHost(res);
      co_return;
    }
    if (!readOnlyRequest(req)) {
      writeError(res, 405, "read only");
      co_return;
    }
    writeDocument(res, connectionsDocument(*host, *reg));
  };
}

}  // namespace qiv::bridge
