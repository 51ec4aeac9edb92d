// The task that holds the standing reservation at the hosted relay.
#include <cstdio>
#include <ctime>

#include "qivpeer/hosted_relay.h"

namespace qiv {

std::optional<p2p::PeerInfo> chooseHostedRelay(const std::vector<p2p::PeerInfo>& relays,
                                               const HostedRelayTarget& target) {
  for (const auto& entry : relays) {
    if (entry.id.empty() || entry.id.toBase58() != target.id) continue;
    for (const auto& addr : entry.addrs)
      if (addr.toString() == target.address) return p2p::PeerInfo{entry.id, {addr}};
  }
  return std::nullopt;
}

std::string utcText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + " +0000 UTC";
}

p2p::Task<void> HostedRelayReservation::run(p2p::Context ctx, ReservationHost& host, p2p::circuitv2::Reserver& reserver,
                                            std::vector<p2p::PeerInfo> relays) {
  auto target = chooseHostedRelay(relays, target_);
  if (!target) co_return;
  update(relay_state::connecting, std::nullopt, "");
  host.protect(target->id, hostedRelayProtectTag);

  // The expiry that drives renewal; the stored copy only serves status.
  std::optional<WallSeconds> expires;
  // The oldest relay connection when the slot was granted. The relay keeps
  // the slot only while its client stays connected, so one opened later
  // (another task may redial the relay between passes) holds no slot.
  p2p::Clock::time_point heldOn{};
  auto stillHeld = [&] {
    auto since = host.connectedSince(target->id);
    return since && *since <= heldOn;
  };
  while (!ctx.done()) {
    auto now = host.now();
    if (!stillHeld() || !expires || *expires - now < renewBefore) {
      auto attempt = ctx.withTimeout(attemptLimit);
      p2p::Result<p2p::circuitv2::GrantedReservation> granted = p2p::Error("");
      if (auto st = co_await host.connect(attempt, *target); !st)
        granted = st.error();
      else
        granted = co_await reserver.reserve(attempt, *target);
      attempt.cancel();

      if (granted) {
        expires = granted->expires;
        heldOn = host.connectedSince(target->id).value_or(p2p::Clock::time_point{});
        update(relay_state::reserved, expires, "", heldOn);
        host.log("QIV hosted relay reservation accepted until " + utcText(*expires));
      } else {
        const std::string& err = granted.error().message;
        // A failed renewal leaves the slot granted before in force while it
        // lasts and the relay is still there.
        if (expires && host.now() < *expires && stillHeld()) {
          update(relay_state::reserved, expires, err, heldOn);
        } else {
          update(relay_state::reserveFailed, std::nullopt, err);
          expires.reset();
        }
        host.log("QIV hosted relay reservation: " + err);
      }
    }
    if (ctx.done()) break;
    co_await host.sleep(ctx, passInterval);
  }

  // Stopped is stored before the protection goes: a status read in between
  // must not claim a reservation whose connection may already be trimmed.
  update(relay_state::stopped, std::nullopt, "");
  host.unprotect(target->id, hostedRelayProtectTag);
}

}  // namespace qiv
