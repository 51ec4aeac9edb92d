#pragma once
// The decisions of automatic relay, without I/O: which candidates to keep,
// when to ask the candidate source for more, which relays to reserve a
// slot with, when to renew, and which relayed addresses we hold. The
// caller reports what happened together with the current time, then polls
// for what to do next and asks when to look again.
//
// It runs while our reachability is unknown or private and stops while it
// is public: a node others can dial needs no relay, and a relay slot is a
// scarce resource of somebody else's.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "p2p/core/events.h"
#include "p2p/host/autorelay/autorelay_config.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/protocols/circuitv2/reserver.h"

namespace p2p::autorelay {

using TimePoint = Clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// One reservation to ask for; its outcome is reported with `attempt`.
struct ReserveRequest {
  uint64_t attempt = 0;
  PeerInfo relay;
  bool renewal = false;
};

struct Actions {
  // Ask the candidate source for up to `num` candidates; report them and
  // the stream's end with `request`.
  struct SourceRequest {
    uint64_t request = 0;
    int num = 0;
  };
  std::optional<SourceRequest> requestCandidates;
  std::vector<ReserveRequest> reserve;
  // Relays whose reservation was granted, and those that lost theirs
  // (their connections are worth keeping only meanwhile).
  std::vector<PeerId> gained, lost;
  // The relayed addresses changed (gained or lost relays, or a renewal
  // that came with other addresses).
  bool addrsChanged = false;
  // Stopped: attempts and the candidate stream in flight no longer matter.
  bool cancelAll = false;
};

class RelaySelector {
 public:
  explicit RelaySelector(Config config = {}, PeerId self = {});

  // Inputs.
  void setReachability(event::Reachability r, TimePoint now);
  void candidateFound(uint64_t request, const PeerInfo& candidate, TimePoint now);
  void sourceClosed(uint64_t request);
  // `wallNow` converts the granted wall-clock expiry onto the monotonic
  // clock the rest runs on.
  void reserved(uint64_t attempt, const circuitv2::GrantedReservation& grant, TimePoint now, WallTime wallNow);
  void reserveFailed(uint64_t attempt, TimePoint now);
  // The host holds no direct connection to the peer any more.
  void disconnected(const PeerId& peer);

  // What to do now; call after every input and at nextWake().
  Actions poll(TimePoint now);
  // When poll() has something to do without a new input, if ever.
  std::optional<TimePoint> nextWake(TimePoint now) const;

  bool running() const { return running_; }
  // The addresses of every relay we hold a slot with, relay by relay in
  // the order granted, each once.
  std::vector<Multiaddr> relayedAddrs() const;
  std::vector<PeerId> relays() const;
  std::vector<PeerId> candidates() const;
  bool backedOff(const PeerId& peer, TimePoint now) const;

 private:
  struct Candidate {
    PeerInfo info;
    TimePoint added;
  };
  struct Relay {
    PeerInfo info;
    std::vector<Multiaddr> addrs;
    TimePoint renewAt, expiresAt;
    bool renewing = false;
  };
  struct Attempt {
    PeerInfo relay;
    bool renewal = false;
  };

  void stop();
  // By value: callers pass the ID held by the element it erases.
  void lose(PeerId peer);
  std::vector<Relay>::iterator findRelay(const PeerId& peer);
  size_t pendingNew() const;
  bool wantsCandidates() const;
  bool maySelect(TimePoint now) const;
  ReserveRequest startAttempt(const PeerInfo& relay, bool renewal);

  Config config_;
  PeerId self_;
  bool running_ = false;
  TimePoint startedAt_{};
  std::map<PeerId, Candidate> candidates_;
  std::map<PeerId, TimePoint> backoff_;  // not before then
  std::vector<Relay> relays_;
  std::map<uint64_t, Attempt> attempts_;
  uint64_t nextId_ = 1;
  std::optional<uint64_t> openRequest_;
  std::optional<TimePoint> lastRequest_;
  // Outputs gathered by inputs until the next poll().
  Actions pending_;
};

}  // namespace p2p::autorelay
