#pragma once
// The standing reservation at the one built-in hosted relay: its stored
// state, and the status object the "/qiv-self" document shows for it.
// Only the state lives here for now; the reservation task fills it in.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/connection.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::host {
class Host;
}

namespace qiv {

inline constexpr std::string_view hostedRelayID = "12D3KooWSHtS2i3zRdx62EyynhHH5grsUd3CyDAspVCBH2wHyi3g";
inline constexpr std::string_view hostedRelayAddress = "/dns4/relay.qiv-network.org/tcp/443/wss";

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

class HostedRelayReservation {
 public:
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
  void update(std::string_view state, std::optional<WallSeconds> expiry, std::string err);

  // The status as the host sees it now.
  Status status(p2p::host::Host& h) const;
  // The same from the host's facts: the node's own ID, its open
  // connections and the wall-clock time.
  Status status(const p2p::PeerId& self, const std::vector<p2p::ConnectionInfo>& connections,
                WallSeconds now) const;

 private:
  Status report(WallSeconds now, const std::function<bool()>& relayConnected,
                const std::function<std::string()>& selfText) const;

  mutable std::mutex mu_;
  std::string state_{relay_state::notConfigured};
  std::optional<WallSeconds> expires_;
  std::string lastError_;
};

}  // namespace qiv
