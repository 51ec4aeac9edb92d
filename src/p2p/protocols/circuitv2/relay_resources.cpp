#include "p2p/protocols/circuitv2/relay_resources.h"

#include <algorithm>

#include "p2p/protocols/autonat/dial_back_policy.h"

namespace p2p::circuitv2 {

uint64_t CircuitAllowance::take(Direction d, uint64_t wanted) {
  uint64_t n = std::min(wanted, left_[d]);
  left_[d] -= n;
  return n;
}

std::optional<Bytes> remoteIp(const Multiaddr& remote) {
  if (remote.has(proto::P2P_CIRCUIT)) return std::nullopt;
  auto first = remote.splitFirst().first;
  if (!first || (first->code() != proto::IP4 && first->code() != proto::IP6)) return std::nullopt;
  return first->value;
}

void RelayResources::release(size_t& count) {
  if (count > 0) --count;
}

void RelayResources::expire(TimePoint now) {
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    if (it->second.expires <= now) {
      PeerId gone = it->first;
      ++it;
      dropReservation(gone);
    } else {
      ++it;
    }
  }
}

void RelayResources::dropReservation(const PeerId& peer) {
  auto it = reservations_.find(peer);
  if (it == reservations_.end()) return;
  if (auto ip = perIp_.find(it->second.ip); ip != perIp_.end()) {
    release(ip->second);
    if (ip->second == 0) perIp_.erase(ip);
  }
  if (it->second.asn) {
    if (auto as = perAsn_.find(*it->second.asn); as != perAsn_.end()) {
      release(as->second);
      if (as->second == 0) perAsn_.erase(as);
    }
  }
  reservations_.erase(it);
}

ReserveDecision RelayResources::reserve(const PeerId& peer, const Multiaddr& remote, std::optional<uint32_t> asn,
                                        TimePoint now) {
  ReserveDecision d;
  if (remote.has(proto::P2P_CIRCUIT)) {
    d.status = StatusCode::PermissionDenied;
    return d;
  }
  auto ip = remoteIp(remote);
  if (!ip) return d;
  expire(now);
  // A renewal gives up the old entry first, so it is judged like a new
  // request from wherever the peer is now, without counting itself twice.
  // A refused renewal leaves the old reservation as it was.
  std::optional<Held> old;
  if (auto it = reservations_.find(peer); it != reservations_.end()) old = it->second;
  dropReservation(peer);
  auto ipCount = perIp_.find(*ip);
  auto asCount = asn ? perAsn_.find(*asn) : perAsn_.end();
  bool full = reservations_.size() >= limits_.maxReservations ||
              (ipCount != perIp_.end() && ipCount->second >= limits_.reservationsPerIp) ||
              (asCount != perAsn_.end() && asCount->second >= limits_.reservationsPerAsn);
  if (full && !old) return d;
  Held held = full ? *old : Held{*ip, asn, now + limits_.reservationTtl};
  ++perIp_[held.ip];
  if (held.asn) ++perAsn_[*held.asn];
  reservations_[peer] = held;
  if (full) return d;
  d.status = StatusCode::Ok;
  d.expires = held.expires;
  d.renewed = old.has_value();
  return d;
}

bool RelayResources::hasReservation(const PeerId& peer, TimePoint now) const {
  auto it = reservations_.find(peer);
  return it != reservations_.end() && it->second.expires > now;
}

StatusCode RelayResources::openCircuit(const PeerId& initiator, const Multiaddr& remote, const PeerId& target,
                                   TimePoint now) {
  if (remote.has(proto::P2P_CIRCUIT)) return StatusCode::PermissionDenied;
  if (!hasReservation(target, now)) return StatusCode::NoReservation;
  if (circuits(initiator) >= limits_.circuitsPerPeer || circuits(target) >= limits_.circuitsPerPeer) {
    return StatusCode::ResourceLimitExceeded;
  }
  ++circuits_[initiator];
  ++circuits_[target];
  return StatusCode::Ok;
}

void RelayResources::closeCircuit(const PeerId& initiator, const PeerId& target) {
  for (const PeerId* p : {&initiator, &target}) {
    auto it = circuits_.find(*p);
    if (it == circuits_.end()) continue;
    if (--it->second == 0) circuits_.erase(it);
  }
}

size_t RelayResources::circuits(const PeerId& peer) const {
  auto it = circuits_.find(peer);
  return it == circuits_.end() ? 0 : it->second;
}

Limit RelayResources::limit() const {
  return Limit{uint32_t(std::chrono::duration_cast<std::chrono::seconds>(limits_.circuitDuration).count()),
               limits_.circuitData};
}

std::vector<Multiaddr> reservationAddrs(const std::vector<Multiaddr>& own, const PeerId& relay) {
  std::vector<Multiaddr> out;
  for (const auto& a : own) {
    if (a.has(proto::P2P_CIRCUIT)) continue;
    auto first = a.splitFirst().first;
    if (!first || !autonat::isPublicIp(first->code(), first->value)) continue;
    Multiaddr withId = a;
    auto last = a.splitLast().second;
    if (!last || last->code() != proto::P2P) {
      auto id = Component::make(proto::P2P, relay.bytes());
      if (!id) continue;
      withId = a.encapsulate(*id);
    } else if (last->value != relay.bytes()) {
      continue;  // someone else's address
    }
    if (std::find(out.begin(), out.end(), withId) == out.end()) out.push_back(std::move(withId));
  }
  return out;
}

}  // namespace p2p::circuitv2
