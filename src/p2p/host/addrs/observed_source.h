#pragma once
// Our addresses as peers see them (identify's observed address, over any
// transport). Each is mapped onto our listen port of the same transport
// and family ("thin waist"): an outbound connection's source port is
// ephemeral, but the IP tells where a NAT presents us. An address counts
// once kConfirmations distinct peers have seen it within kLifetime.
//
// Bounded: kMaxEntries addresses at most, and one peer may stand behind at
// most kMaxPerObserver of them, so a peer that reports a new address on
// every connection fills only its own share.
#include <map>
#include <set>
#include <vector>

#include "p2p/host/addrs/addr_manager.h"

namespace p2p::addrs {

class ObservedSource final : public AddrSource {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxPerObserver = 4;
  static constexpr size_t kConfirmations = 2;
  static constexpr size_t kMaxObserversKept = 16;
  static constexpr Clock::duration kLifetime = std::chrono::minutes(30);

  // Our bound listen addresses, to map observations onto.
  using ListenFn = std::function<std::vector<Multiaddr>()>;
  explicit ObservedSource(ListenFn listen) : listen_(std::move(listen)) {}

  // An observation by `observer` of the address it sees us at; true when
  // it made an address confirmed.
  bool observe(const Multiaddr& observed, const PeerId& observer, Clock::time_point now);
  std::vector<Multiaddr> addrs(Clock::time_point now) override;

  // The same rule without mapping, for an address already in thin-waist
  // form.
  bool observeMapped(const Multiaddr& addr, const PeerId& observer, Clock::time_point now);
  size_t entryCount() const { return entries_.size(); }

 private:
  struct Entry {
    std::set<PeerId> observers;
    Clock::time_point lastSeen;
  };
  void expire(Clock::time_point now);
  size_t shareOf(const PeerId& observer) const;

  ListenFn listen_;
  std::map<Multiaddr, Entry> entries_;
};

// The observed address mapped onto the listen address of the same shape
// (ip4|ip6 + tcp, or ip4|ip6 + udp + quic-v1), or none.
std::optional<Multiaddr> thinWaist(const Multiaddr& observed, const std::vector<Multiaddr>& listen);

}  // namespace p2p::addrs
