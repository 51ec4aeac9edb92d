#pragma once
// Our addresses as peers see them (identify's observed address, over any
// transport). Each is mapped onto our listen port of the same transport
// and family ("thin waist"): an outbound connection's source port is
// ephemeral, but the IP tells where a NAT presents us.
//
// An address counts once kConfirmations different peers from as many
// different networks have seen it within kLifetime. Peer IDs cost
// nothing, so many peers from one network are one witness: a single
// machine must not be able to make us advertise an address of its choosing.
//
// Bounded: kMaxEntries addresses at most, and one peer, like one network,
// may stand behind at most kMaxPerObserver of them, so an observer that
// reports a new address on every connection (under as many peer IDs as it
// likes) fills only its own share.
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "p2p/host/addrs/addr_manager.h"

namespace p2p::addrs {

// Who made an observation: the peer, and the network its connection came
// from (observerNetwork).
struct Observer {
  PeerId peer;
  Bytes network;
};

// The network an observation counts for, from the remote address of the
// connection it came over: the whole IPv4 address (an IPv4-mapped IPv6
// one counts as IPv4), or the first 56 bits of an IPv6 address, the
// prefix one site commonly holds, so that hopping between addresses of
// its own prefix gains nothing. None for a relayed connection (the relay
// is not the observer, and the observer can see only the relayed
// address) and for a remote address without an IP.
std::optional<Bytes> observerNetwork(const Multiaddr& remote);

class ObservedSource final : public AddrSource {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxPerObserver = 4;
  static constexpr size_t kConfirmations = 2;
  // Networks and, within each, peers kept per address: far more than a
  // confirmation needs.
  static constexpr size_t kMaxNetworksKept = 16;
  static constexpr size_t kMaxPeersPerNetwork = 4;
  static constexpr Clock::duration kLifetime = std::chrono::minutes(30);

  // Our bound listen addresses, to map observations onto.
  using ListenFn = std::function<std::vector<Multiaddr>()>;
  explicit ObservedSource(ListenFn listen) : listen_(std::move(listen)) {}

  // An observation by `by` of the address it sees us at; true when it made
  // an address confirmed.
  bool observe(const Multiaddr& observed, const Observer& by, Clock::time_point now);
  std::vector<Multiaddr> addrs(Clock::time_point now) override;

  // The same rule without mapping, for an address already in thin-waist
  // form.
  bool observeMapped(const Multiaddr& addr, const Observer& by, Clock::time_point now);
  size_t entryCount() const { return entries_.size(); }

 private:
  struct Sighting {
    std::set<PeerId> peers;
    Clock::time_point lastSeen;
  };
  struct Entry {
    std::map<Bytes, Sighting> networks;
    bool heldBy(const PeerId& peer) const;
    bool confirmed(Clock::time_point now) const;
  };
  void expire(Clock::time_point now);
  size_t shareOf(const PeerId& peer) const;
  size_t shareOfNetwork(const Bytes& network) const;

  ListenFn listen_;
  std::map<Multiaddr, Entry> entries_;
};

// The observed address mapped onto the listen address of the same shape
// (ip4|ip6 + tcp, or ip4|ip6 + udp + quic-v1), or none.
std::optional<Multiaddr> thinWaist(const Multiaddr& observed, const std::vector<Multiaddr>& listen);

}  // namespace p2p::addrs
