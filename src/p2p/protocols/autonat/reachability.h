#pragma once
// The AutoNAT client's judgement: are we reachable from the public
// internet? Sans-I/O: the caller reports answers and the current time, and
// asks when to check next and whom to ask.
//
// The verdict rests on the latest answer of each of the last kWindow
// distinct servers, so one server (honest but oddly placed, or lying)
// cannot decide it. It becomes public once kRequired servers reached us and
// they outnumber those who could not, private the other way round, and it
// changes only when the other side reaches kRequired and outnumbers; until
// then it stands (hysteresis: a single failed dial-back does not flap the
// DHT out of server mode). Its confidence is the lead of agreeing over
// disagreeing answers.
//
// Intervals:
//  - first check kFirstCheck after start: identify needs a moment to tell
//    us our observed addresses and which connected peers serve AutoNAT;
//  - kRetry while the verdict is unknown or its confidence is below
//    kRequired: a new node (or one whose addresses changed) should settle
//    within a few minutes, and each round costs a server only a few dials;
//  - kRecheck once confident: NAT mappings and firewalls change rarely,
//    and a quarter-hour keeps the load on servers low (at most 4 requests
//    per quarter hour per node) while still noticing a lost mapping well
//    before the address lifetimes others hold for us run out;
//  - kAfterAddressChange after our advertised addresses change: a short
//    pause lets a burst of changes (interfaces, port mappings, observed
//    addresses) settle into one check. The old answers concern the old
//    addresses, so they are dropped; the verdict stands with confidence 0
//    until new answers confirm or overturn it;
//  - when a round found nobody to ask, the first AutoNAT server that
//    turns up afterwards brings the next round forward (after
//    kAfterServerAppeared, for identify of its neighbours to land too):
//    a node that starts alone should not wait a full kRetry once peers
//    come.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "p2p/multiformats/peer_id.h"
#include "p2p/protocols/autonat/autonat_message.h"

namespace p2p::autonat {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

enum class Reachability { Unknown, Public, Private };

inline constexpr size_t kRequired = 3;
inline constexpr size_t kWindow = 8;
inline constexpr size_t kServersPerRound = 4;
inline constexpr Duration kFirstCheck = std::chrono::seconds(15);
inline constexpr Duration kRetry = std::chrono::seconds(90);
inline constexpr Duration kRecheck = std::chrono::minutes(15);
inline constexpr Duration kAfterAddressChange = std::chrono::seconds(5);
// How long a client waits for one server's answer (it dials several
// addresses back, each with its own limit).
inline constexpr Duration kRequestTimeout = std::chrono::seconds(60);
// A server is not asked again sooner than this, so a round moves on to others.
inline constexpr Duration kServerCooldown = std::chrono::minutes(10);
inline constexpr Duration kAfterServerAppeared = std::chrono::seconds(2);

// The intervals above, as one value so that tests (and labs) can shorten
// them; the defaults are the ones explained at the top.
struct Schedule {
  Duration firstCheck = kFirstCheck;
  Duration retry = kRetry;
  Duration recheck = kRecheck;
  Duration afterAddressChange = kAfterAddressChange;
  Duration serverCooldown = kServerCooldown;
  Duration afterServerAppeared = kAfterServerAppeared;
};

// What one server's answer says about us.
enum class Observation { Reachable, Unreachable, NoOpinion };
// OK -> Reachable, E_DIAL_ERROR -> Unreachable; a refusal, a bad request,
// an internal error, a failed stream or a timeout say nothing about us.
Observation observationOf(const Result<DialResponse>& answer);

class ReachabilityTracker {
 public:
  explicit ReachabilityTracker(TimePoint start, Schedule schedule = {})
      : schedule_(schedule), nextCheck_(start + schedule.firstCheck) {}

  Reachability verdict() const { return verdict_; }
  size_t confidence() const { return confidence_; }

  // Records `server`'s answer; returns the new verdict when it changed.
  std::optional<Reachability> record(const PeerId& server, Observation o, TimePoint now);
  // Our advertised addresses changed.
  void addressesChanged(TimePoint now);
  // A connected peer now announces AutoNAT.
  void serverAppeared(TimePoint now);

  TimePoint nextCheck() const { return nextCheck_; }
  // A round, if one is due: up to kServersPerRound of `servers` (connected
  // peers announcing AutoNAT) not asked within kServerCooldown. Schedules
  // the next round whether or not anyone was chosen.
  std::vector<PeerId> startRound(const std::vector<PeerId>& servers, TimePoint now);

 private:
  struct Answer {
    PeerId server;
    bool reachable;
  };
  void reschedule(TimePoint now);

  Schedule schedule_;
  Reachability verdict_ = Reachability::Unknown;
  size_t confidence_ = 0;
  std::deque<Answer> window_;  // at most kWindow, one per server, newest last
  std::deque<std::pair<PeerId, TimePoint>> asked_;  // bounded by the cooldown
  TimePoint nextCheck_;
  bool lastRoundEmpty_ = false;
};

}  // namespace p2p::autonat
