#include "p2p/protocols/circuitv2/reservation_answer.h"

#include "p2p/protocols/circuitv2/circuit_addr.h"
#include "p2p/protocols/circuitv2/circuit_stream.h"

namespace p2p::circuitv2 {

Result<GrantedReservation> acceptReservation(const HopMessage& answer, const PeerId& relay, const PeerId& self,
                                             WallClock::time_point now) {
  if (answer.type != HopType::Status || !answer.status)
    return fail(Error(kErrMalformed, "relay answered RESERVE with something other than a status"));
  if (*answer.status != StatusCode::Ok)
    return fail(Error(kErrRefused, "relay refused the reservation: " + statusName(*answer.status)));
  if (!answer.reservation) return fail(Error(kErrMalformed, "relay granted a reservation without its details"));
  const Reservation& r = *answer.reservation;
  auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (nowSeconds < 0 || r.expire <= uint64_t(nowSeconds))
    return fail(Error(kErrVoucherExpired, "relay granted a reservation that has already ended"));
  if (r.voucher.empty()) return fail(Error(kErrVoucherMalformed, "relay granted a reservation without a voucher"));
  if (auto v = openVoucher(r.voucher, relay, self, now); !v) return fail(v.error());

  GrantedReservation g;
  g.relay = relay;
  g.expires = std::chrono::sys_seconds(std::chrono::seconds(int64_t(std::min<uint64_t>(r.expire, INT64_MAX / 2))));
  for (const auto& a : r.addrs) {
    // Addresses of other peers, or already relayed ones, are no way to us.
    auto circuit = circuitAddrOf(a, relay);
    if (!circuit) continue;
    if (std::find(g.relayedAddrs.begin(), g.relayedAddrs.end(), *circuit) == g.relayedAddrs.end())
      g.relayedAddrs.push_back(std::move(*circuit));
  }
  auto limits = limitsOf(answer.limit, relay);
  g.durationLimit = limits.duration ? std::optional(std::chrono::duration_cast<std::chrono::seconds>(*limits.duration))
                                    : std::nullopt;
  g.dataLimit = limits.bytes;
  return g;
}

ConnectionLimits limitsOf(const std::optional<Limit>& limit, const PeerId& relay) {
  ConnectionLimits l;
  l.relay = relay;
  if (!limit) return l;
  if (auto d = durationLimit(*limit)) l.duration = *d;
  if (limit->data > 0) l.bytes = limit->data;
  return l;
}

}  // namespace p2p::circuitv2
