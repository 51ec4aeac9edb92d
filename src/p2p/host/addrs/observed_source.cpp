/*
 * Collects what peers report as our address and offers those that enough independent witnesses
 * agree on. A report is mapped onto a listen address, checked against the limits, and filed under
 * the address and then under the observer's network, with the peers seen there. Confirmation is
 * worked out from these sightings whenever it is needed and is not stored, so it lapses by time
 * alone. Each new report first clears out what has expired.
 */
#include "p2p/host/addrs/observed_source.h"

#include <algorithm>

namespace p2p::addrs {
namespace {

// ip4|ip6 / tcp, or ip4|ip6 / udp / quic-v1: the shapes we listen on.
bool sameShape(const std::vector<Component>& a, const std::vector<Component>& b) {
  // Only protocol codes are compared, not values: two TCP addresses of one IP family match
  // whatever their IPs and ports.
  if (a.size() != b.size() || a.empty() || a[0].code() != b[0].code()) return false;
  for (size_t i = 1; i < a.size(); ++i)
    if (a[i].code() != b[i].code()) return false;
  return true;
}

bool listenShape(const std::vector<Component>& c) {
  if (c.empty() || (c[0].code() != proto::IP4 && c[0].code() != proto::IP6)) return false;
  if (c.size() == 2) return c[1].code() == proto::TCP;
  return c.size() == 3 && c[1].code() == proto::UDP && c[2].code() == proto::QUIC_V1;
}

}  // namespace

std::optional<Multiaddr> thinWaist(const Multiaddr& observed, const std::vector<Multiaddr>& listen) {
  auto c = observed.components();
  if (!listenShape(c)) return std::nullopt;
  for (auto& l : listen) {
    auto lc = l.components();
    if (!sameShape(c, lc)) continue;
    // Seen at TCP port 51234 while we listen on 4001, the result is the seen IP with port 4001.
    // The first listen address of the same shape decides.
    lc[0] = c[0];  // their view of our IP, our port
    return Multiaddr::fromComponents(lc);
  }
  return std::nullopt;
}

std::optional<Bytes> observerNetwork(const Multiaddr& remote) {
  if (remote.has(proto::P2P_CIRCUIT)) return std::nullopt;
  auto first = remote.splitFirst().first;
  if (!first) return std::nullopt;
  const Bytes& ip = first->value;
  if (first->code() == proto::IP4 && ip.size() == 4) return Bytes{4, ip[0], ip[1], ip[2], ip[3]};
  if (first->code() != proto::IP6 || ip.size() != 16) return std::nullopt;
  static constexpr uint8_t kMappedV4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The same IPv4 peer may show up in mapped form on a dual-stack socket; without this it could
  // count as two networks.
  if (std::equal(std::begin(kMappedV4), std::end(kMappedV4), ip.begin()))
    return Bytes{4, ip[12], ip[13], ip[14], ip[15]};
  // The family leads, so no IPv6 prefix can equal an IPv4 address.
  Bytes out{6};
  // Seven bytes are the 56 bits of the prefix.
  out.insert(out.end(), ip.begin(), ip.begin() + 7);
  return out;
}

bool ObservedSource::Entry::heldBy(const PeerId& peer) const {
  return std::any_of(networks.begin(), networks.end(), [&](const auto& n) { return n.second.peers.count(peer) > 0; });
}

// Witnesses from enough networks, and not one peer that reached us from
// several of them: with two of each there are always two different peers
// in two different networks.
bool ObservedSource::Entry::confirmed(Clock::time_point now) const {
  // A set, so a peer seen from two networks counts once: one peer on two networks gives fresh = 2
  // but one peer, which does not confirm.
  std::set<PeerId> peers;
  size_t fresh = 0;
  for (const auto& [net, seen] : networks) {
    // A stale network lends neither itself nor its peers, even before expire() removes it; addrs()
    // relies on this, as it does not expire.
    if (now - seen.lastSeen > kLifetime) continue;
    ++fresh;
    peers.insert(seen.peers.begin(), seen.peers.end());
  }
  return fresh >= kConfirmations && peers.size() >= kConfirmations;
}

void ObservedSource::expire(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& nets = it->second.networks;
    std::erase_if(nets, [&](const auto& n) { return now - n.second.lastSeen > kLifetime; });
    // erase returns the next entry, so the loop advances only when nothing is erased.
    it = nets.empty() ? entries_.erase(it) : std::next(it);
  }
}

size_t ObservedSource::shareOf(const PeerId& peer) const {
  return size_t(std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.heldBy(peer); }));
}

size_t ObservedSource::shareOfNetwork(const Bytes& network) const {
  size_t n = 0;
  for (auto& [a, e] : entries_) n += e.networks.count(network);
  return n;
}

bool ObservedSource::observe(const Multiaddr& observed, const Observer& by, Clock::time_point now) {
  auto mapped = thinWaist(observed, listen_ ? listen_() : std::vector<Multiaddr>{});
  return mapped && observeMapped(*mapped, by, now);
}

bool ObservedSource::observeMapped(const Multiaddr& addr, const Observer& by, Clock::time_point now) {
  // Expiring first frees table room and shares held by old sightings before the limits are tested.
  expire(now);
  auto it = entries_.find(addr);
  // A peer or network already behind this address skips its share test below, so it can go on
  // refreshing the address while at its limit of 4.
  bool peerKnown = it != entries_.end() && it->second.heldBy(by.peer);
  bool networkKnown = it != entries_.end() && it->second.networks.count(by.network);
  // A word on a new address counts only within the share of the peer and
  // of its network.
  if (!peerKnown && shareOf(by.peer) >= kMaxPerObserver) return false;
  if (!networkKnown && shareOfNetwork(by.network) >= kMaxPerObserver) return false;
  // The entry is made only after the share tests, so a refused report leaves nothing behind. A new
  // entry has room for its first network and gets it below.
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) return false;
    it = entries_.emplace(addr, Entry{}).first;
  }
  auto& entry = it->second;
  // Taken before the sighting is filed, so that true comes back only on the change: peer P on
  // network A gives false, peer Q on network B true, and a prompt repeat of either false.
  const bool wasConfirmed = entry.confirmed(now);
  auto seen = entry.networks.find(by.network);
  if (seen == entry.networks.end()) {
    if (entry.networks.size() >= kMaxNetworksKept) return false;
    seen = entry.networks.emplace(by.network, Sighting{}).first;
  }
  // With the peer set full a new peer is not recorded, but its report still renews the network's
  // time.
  if (seen->second.peers.size() < kMaxPeersPerNetwork) seen->second.peers.insert(by.peer);
  seen->second.lastSeen = now;
  return !wasConfirmed && entry.confirmed(now);
}

std::vector<Multiaddr> ObservedSource::addrs(Clock::time_point now) {
  std::vector<Multiaddr> out;
  for (auto& [a, e] : entries_)
    if (e.confirmed(now)) out.push_back(a);
  return out;
}

}  // namespace p2p::addrs
