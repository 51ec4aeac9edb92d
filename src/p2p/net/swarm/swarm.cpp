/*
 * Keeps the table of connections and the bookkeeping tied to it: one resource slot per entry, and
 * the peer store's connected marks and address lifetimes. Accepted connections arrive through the
 * listeners' callback and dialled ones from the dialler; both enter by addConnection, which also
 * subscribes to their close, and that report leads to removeConnection. The callbacks given to
 * listeners and connections hold weak pointers, since the swarm owns both and strong ones could
 * keep it alive in a cycle. Closing is final: once closed_ is set, addConnection refuses
 * everything.
 */
#include "p2p/net/swarm/swarm.h"

#include <algorithm>

#include "p2p/net/swarm/pending_dial.h"

namespace p2p::swarm {
namespace {

connmgr::Direction toConnmgr(Direction d) {
  return d == Direction::Inbound ? connmgr::Direction::Inbound : connmgr::Direction::Outbound;
}

}  // namespace

Swarm::Swarm(asio::any_io_executor ex, SwarmOptions options, peerstore::PeerStore& peers,
             connmgr::ConnectionManager& cm, std::shared_ptr<connmgr::ResourceCounter> resources)
    : ex_(std::move(ex)), opts_(std::move(options)), peers_(peers), cm_(cm), resources_(std::move(resources)) {}

Swarm::~Swarm() { close(); }

void Swarm::addTransport(std::shared_ptr<Transport> transport) { transports_.push_back(std::move(transport)); }

Transport* Swarm::transportForDial(const Multiaddr& addr) const {
  for (auto& t : transports_)
    if (t->canDial(addr)) return t.get();
  return nullptr;
}

// One bad address does not stop the others: with two addresses of which one opens, the call
// succeeds and names the other in `failures`. An empty list succeeds too.
Status Swarm::listen(const std::vector<Multiaddr>& addrs, std::string* failures) {
  std::string failed;
  size_t opened = 0;
  for (const auto& addr : addrs) {
    Transport* chosen = nullptr;
    for (auto& t : transports_)
      if (t->canListen(addr)) {
        chosen = t.get();
        break;
      }
    if (!chosen) {
      failed += (failed.empty() ? "" : "; ") + (addr.toString() + ": not a TCP address, nor one another transport listens on");
      continue;
    }
    std::weak_ptr<Swarm> weak = weak_from_this();
    auto l = chosen->listen(addr, [weak](std::shared_ptr<Connection> c) {
      if (auto s = weak.lock()) (void)s->addConnection(std::move(c));
      else c->close();
    });
    if (!l) {
      failed += (failed.empty() ? "" : "; ") + l.error().message;
      continue;
    }
    // The bare transport pointer stays valid because transports_ shares ownership of the transport
    // and never drops an entry.
    listeners_.emplace_back(chosen, std::move(*l));
    ++opened;
  }
  if (failures) *failures = failed;
  if (opened == 0 && !addrs.empty()) return fail("failed to listen on any addresses: " + failed);
  return {};
}

std::vector<Multiaddr> Swarm::listenAddrs() const {
  std::vector<Multiaddr> out;
  for (auto& t : transports_)
    for (auto& [owner, l] : listeners_)
      if (owner == t.get()) out.push_back(l->addr());
  return out;
}

Status Swarm::addConnection(std::shared_ptr<Connection> conn) {
  if (closed_) {
    conn->close();
    return fail("host closed");
  }
  auto dir = conn->info().direction;
  // The slot is taken before the table entry exists, so a refused connection leaves nothing to
  // undo; removeConnection gives the slot back when the entry goes.
  if (auto st = resources_->acquireConnection(toConnmgr(dir)); !st) {
    conn->close();
    return st;
  }
  const PeerId& peer = conn->info().remotePeer;
  conns_[peer].push_back(conn);
  (void)peers_.setConnected(peer, true);
  if (dir == Direction::Outbound) {
    Multiaddr dialed = conn->info().remoteAddr;
    (void)peers_.addAddrs(peer, std::span(&dialed, 1), peerstore::kConnectedAddrTTL);
  }
  peers_.updateAddrTTLs(peer, peerstore::kRecentlyConnectedAddrTTL, peerstore::kConnectedAddrTTL);
  if (opts_.onOpened) opts_.onOpened(conn);
  // Watched only now, so that an end reported earlier comes after the
  // opening (and takes the connection out of the table at once).
  std::weak_ptr<Swarm> weak = weak_from_this();
  conn->observeClose([weak](Connection& c) {
    if (auto s = weak.lock()) s->removeConnection(c);
  });
  if (connectionCount() > cm_.options().highWater) trim();
  return {};
}

// Works by object identity and does nothing for a connection that is not in the table, so a
// repeated close report cannot release the slot twice.
void Swarm::removeConnection(Connection& conn) {
  const PeerId& peer = conn.info().remotePeer;
  auto it = conns_.find(peer);
  if (it == conns_.end()) return;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [&](auto& c) { return c.get() == &conn; });
  if (pos == list.end()) return;
  auto keep = *pos;  // alive through the notifications below
  list.erase(pos);
  resources_->releaseConnection(toConnmgr(conn.info().direction));
  if (list.empty()) {
    conns_.erase(it);
    (void)peers_.setConnected(peer, false);
    peers_.updateAddrTTLs(peer, peerstore::kConnectedAddrTTL, peerstore::kRecentlyConnectedAddrTTL);
  }
  if (opts_.onClosed) opts_.onClosed(keep->info());
}

std::shared_ptr<Connection> Swarm::bestConnection(const PeerId& peer, bool allowLimited) const {
  auto it = conns_.find(peer);
  if (it == conns_.end()) return nullptr;
  std::shared_ptr<Connection> limited;
  for (auto& c : it->second) {
    if (c->isClosed()) continue;
    if (!c->info().limited()) return c;
    // Remembered but not returned yet, as a direct connection may follow; with several limited
    // ones the last open one wins.
    limited = c;
  }
  return allowLimited ? limited : nullptr;
}

std::vector<std::shared_ptr<Connection>> Swarm::connectionsTo(const PeerId& peer) const {
  auto it = conns_.find(peer);
  return it == conns_.end() ? std::vector<std::shared_ptr<Connection>>{} : it->second;
}

std::vector<PeerId> Swarm::connectedPeers() const {
  std::vector<PeerId> out;
  for (auto& [p, list] : conns_)
    if (!list.empty()) out.push_back(p);
  return out;
}

std::vector<ConnectionInfo> Swarm::connections() const {
  std::vector<ConnectionInfo> out;
  for (auto& [p, list] : conns_)
    for (auto& c : list) out.push_back(c->info());
  return out;
}

size_t Swarm::connectionCount() const {
  size_t total = 0;
  for (auto& [p, list] : conns_) total += list.size();
  return total;
}

void Swarm::closePeer(const PeerId& peer) {
  // A copy, because close() can lead back to removeConnection, which erases from the very list
  // being walked.
  auto list = connectionsTo(peer);
  for (auto& c : list) c->close();
}

void Swarm::trim() {
  std::vector<connmgr::ConnectionInfo> list;
  // Closing goes through this map once the scan of conns_ is over, so removals triggered by
  // close() cannot disturb the iteration; its pointers also keep the connections alive meanwhile.
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> byId;
  for (auto& [p, cs] : conns_)
    for (auto& c : cs) {
      list.push_back({c->id(), p, c->info().opened, toConnmgr(c->info().direction), c->streamCount()});
      byId[c->id()] = c;
    }
  for (uint64_t id : cm_.trim(list, Clock::now()))
    if (auto it = byId.find(id); it != byId.end()) it->second->close();
}

void Swarm::close() {
  if (closed_) return;
  // Set before anything is closed, so a nested call returns at once and a connection handed over
  // meanwhile is refused.
  closed_ = true;
  lifetime_.cancel();
  for (auto& [t, l] : listeners_) l->close();
  for (auto& t : transports_) t->close();
  auto all = conns_;
  for (auto& [p, list] : all)
    for (auto& c : list) c->close();
  for (auto* dials : {&dials_, &directDials_})
    for (auto& [p, d] : *dials) d->done.cancel();
}

bool Swarm::blackHoleAllows(const Multiaddr& addr) {
  // Both detectors are asked, so each counts its own requests.
  bool udpOk = !addr.has(proto::UDP) || udpBlackHole_.allowDial();
  bool ipv6Ok = !addr.has(proto::IP6) || ipv6BlackHole_.allowDial();
  return udpOk && ipv6Ok;
}

// An address with both IPv6 and UDP counts in both detectors; one with neither, such as TCP over
// IPv4, in none.
void Swarm::recordDialOutcome(const Multiaddr& addr, bool success) {
  if (addr.has(proto::UDP)) udpBlackHole_.record(success);
  if (addr.has(proto::IP6)) ipv6BlackHole_.record(success);
}

}  // namespace p2p::swarm
