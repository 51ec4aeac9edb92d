#include "qivpeer/hosted_relay.h"

#include <ctime>

#include "json/time_text.h"
#include "json/writer.h"
#include "p2p/host/basic/host.h"

namespace qiv {
namespace {

// Whether a direct connection to the peer opened no later than `heldOn`
// is open.
bool connectedSince(std::string_view peerText, const std::vector<p2p::ConnectionInfo>& connections,
                    p2p::Clock::time_point heldOn) {
  for (const auto& c : connections) {
    if (!c.limited() && c.opened <= heldOn && c.remotePeer.toBase58() == peerText) return true;
  }
  return false;
}

// The zone offset in force at `t` on this machine, east positive.
int32_t localOffsetAt(int64_t unixSeconds) {
  std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string expiresText(const std::optional<WallSeconds>& expires) {
  json::TimePoint t = json::zeroTime;
  if (expires) {
    int64_t unix = expires->time_since_epoch().count();
    t = json::TimePoint{unix, 0, localOffsetAt(unix)};
  }
  auto text = json::formatTime(t);
  // A grant beyond year 9999 cannot be written in four digits; the status
  // then shows the zero time rather than failing the whole document.
  return text ? *text : *json::formatTime(json::zeroTime);
}

}  // namespace

std::string HostedRelayReservation::Status::json() const {
  json::SortedObject o;
  o.string("address", address).string("expires", expiresText(expires)).string("last_error", lastError).string("state", state);
  return o.text();
}

void HostedRelayReservation::update(std::string_view state, std::optional<WallSeconds> expiry, std::string err,
                                    p2p::Clock::time_point heldOn) {
  std::lock_guard lock(mu_);
  heldOn_ = heldOn;
  state_ = std::string(state);
  expires_ = expiry;
  lastError_ = std::move(err);
}

HostedRelayReservation::Status HostedRelayReservation::status(p2p::host::Host& h) const {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // The host is asked only for a stored reservation, and under the lock, so
  // the state and the facts it is judged by belong together.
  return report(now, [&](p2p::Clock::time_point on) { return connectedSince(target_.id, h.connections(), on); },
                [&] { return h.id().toBase58(); });
}

HostedRelayReservation::Status HostedRelayReservation::status(const p2p::PeerId& self,
                                                              const std::vector<p2p::ConnectionInfo>& connections,
                                                              WallSeconds now) const {
  return report(now, [&](p2p::Clock::time_point on) { return connectedSince(target_.id, connections, on); }, [&] { return self.toBase58(); });
}

HostedRelayReservation::Status HostedRelayReservation::report(WallSeconds now,
                                                              const std::function<bool(p2p::Clock::time_point)>& relayConnected,
                                                              const std::function<std::string()>& selfText) const {
  std::lock_guard lock(mu_);
  Status s{"", expires_, lastError_, state_};
  if (state_ != relay_state::reserved) return s;
  if (expires_ && now < *expires_ && relayConnected(heldOn_)) {
    s.address = target_.address + "/p2p/" + target_.id + "/p2p-circuit/p2p/" + selfText();
  } else {
    s.state = relay_state::reconnecting;
  }
  return s;
}

}  // namespace qiv
