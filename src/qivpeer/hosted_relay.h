#pragma once
// The standing reservation at the one built-in hosted relay: the task that
// holds it, its stored state, and the status object the "/qiv-self"
// document shows for it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"
#include "p2p/core/connection.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/protocols/circuitv2/reserver.h"

namespace p2p::host {
class Host;
}

namespace qiv {

inline constexpr std::string_view hostedRelayID = "12D3KooWSHtS2i3zRdx62EyynhHH5grsUd3CyDAspVCBH2wHyi3g";
inline constexpr std::string_view hostedRelayAddress = "/dns4/relay.qiv-network.org/tcp/443/wss";

inline constexpr std::string_view hostedRelayProtectTag = "qiv-hosted-relay";

// Which -relays entry is the hosted relay: the peer ID's base58btc text and
// the full address text, both matched exactly. Start-up passes the
// built-in values; tests pass a relay whose key they hold.
struct HostedRelayTarget {
  std::string id;
  std::string address;
};
inline HostedRelayTarget builtInHostedRelay() { return {std::string(hostedRelayID), std::string(hostedRelayAddress)}; }

// The first entry of `relays` with the target's ID that lists the target's
// address, reduced to that one address; none when no entry does.
std::optional<p2p::PeerInfo> chooseHostedRelay(const std::vector<p2p::PeerInfo>& relays,
                                               const HostedRelayTarget& target);

namespace relay_state {
inline constexpr std::string_view notConfigured = "NOT_CONFIGURED";
inline constexpr std::string_view connecting = "CONNECTING";
inline constexpr std::string_view reserved = "RESERVED";
inline constexpr std::string_view reserveFailed = "RESERVE_FAILED";
inline constexpr std::string_view stopped = "STOPPED";
// Reported instead of RESERVED, never stored.
inline constexpr std::string_view reconnecting = "RECONNECTING";
}  // namespace relay_state

// Expiry times as relays grant them: whole seconds of wall-clock time.
using WallSeconds = std::chrono::sys_seconds;

// What the reservation task asks of the node: the host's connections, its
// connection manager, the clock, the pauses and the log. The task runs on
// the host's executor.
class ReservationHost {
 public:
  virtual ~ReservationHost() = default;
  // When the oldest open connection to the peer that is not a limited one
  // was opened; none when no such connection is open. A relay drops a
  // reservation once its client has no connection left, so a reservation
  // still stands while a connection this old or older is open.
  virtual std::optional<p2p::Clock::time_point> connectedSince(const p2p::PeerId& peer) = 0;
  virtual p2p::Task<p2p::Status> connect(p2p::Context ctx, p2p::PeerInfo peer) = 0;
  virtual void protect(const p2p::PeerId& peer, std::string_view tag) = 0;
  virtual void unprotect(const p2p::PeerId& peer, std::string_view tag) = 0;
  // Wall-clock time: the relay grants its expiry as such.
  virtual std::chrono::system_clock::time_point now() = 0;
  // Returns after `d`, or earlier when `ctx` ends.
  virtual p2p::Task<void> sleep(p2p::Context ctx, p2p::Clock::duration d) = 0;
  virtual void log(std::string_view line) = 0;
};

// The node's host, its real clock and timers, and the node's log.
std::unique_ptr<ReservationHost> reservationHostOf(p2p::host::Host& h);

// The log line's form of an expiry: "2026-01-01 00:00:00 +0000 UTC".
std::string utcText(std::chrono::system_clock::time_point t);

class HostedRelayReservation {
 public:
  // One attempt (connect, then reserve) may take this long.
  static constexpr auto attemptLimit = std::chrono::seconds(20);
  // The pause after every pass.
  static constexpr auto passInterval = std::chrono::seconds(15);
  // A reservation is renewed once less than this is left of it.
  static constexpr auto renewBefore = std::chrono::seconds(180);

  explicit HostedRelayReservation(HostedRelayTarget target = builtInHostedRelay()) : target_(std::move(target)) {}

  // Holds the reservation at the target, if `relays` lists it, until `ctx`
  // ends; returns at once, storing nothing, when it does not.
  p2p::Task<void> run(p2p::Context ctx, ReservationHost& host, p2p::circuitv2::Reserver& reserver,
                      std::vector<p2p::PeerInfo> relays);

  struct Status {
    std::string address;                // empty unless the reported state is RESERVED
    std::optional<WallSeconds> expires;  // none: the zero time
    std::string lastError;
    std::string state;
    // The object in the documents' JSON form, members in ascending order;
    // the expiry in the machine's local zone.
    std::string json() const;
  };

  // Sets the three stored fields together. No expiry is the zero time.
  // `heldOn` is, for a reservation, the opening time of the oldest relay
  // connection at the grant: a connection to the relay counts for it only
  // when it is that old or older (one opened later came after a full
  // disconnect, which ended the reservation at the relay). The default
  // lets any connection count.
  void update(std::string_view state, std::optional<WallSeconds> expiry, std::string err,
              p2p::Clock::time_point heldOn = p2p::Clock::time_point::max());

  // The status as the host sees it now.
  Status status(p2p::host::Host& h) const;
  // The same from the host's facts: the node's own ID, its open
  // connections and the wall-clock time.
  Status status(const p2p::PeerId& self, const std::vector<p2p::ConnectionInfo>& connections,
                WallSeconds now) const;

 private:
  Status report(WallSeconds now, const std::function<bool(p2p::Clock::time_point heldOn)>& relayConnected,
                const std::function<std::string()>& selfText) const;

  const HostedRelayTarget target_;
  mutable std::mutex mu_;
  std::string state_{relay_state::notConfigured};
  std::optional<WallSeconds> expires_;
  std::string lastError_;
  p2p::Clock::time_point heldOn_ = p2p::Clock::time_point::max();
};

}  // namespace qiv
