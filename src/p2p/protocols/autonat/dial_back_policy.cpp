/*
 * Decides whether a peer's dial-back request is honoured, and for which addresses. The judgement
 * runs from checks on the observed address and the claimed identity, through filtering the
 * requested addresses, to the concurrency and rate limits, so a request refused early uses up no
 * quota. A granted plan holds one running slot until the caller reports its end through
 * finished(). The current time is passed in by the caller, and no locking is done here.
 */
#include "p2p/protocols/autonat/dial_back_policy.h"

#include <algorithm>

namespace p2p::autonat {
namespace {

constexpr Duration kRateWindow = std::chrono::minutes(1);

DialResponse refuse(ResponseStatus s, std::string text) { return DialResponse{s, std::move(text), std::nullopt}; }

// Stamps are appended in time order as long as callers pass a non-decreasing now, so the expired
// ones sit at the front. One exactly a minute old is already dropped.
void forgetOld(std::deque<TimePoint>& q, TimePoint now) {
  while (!q.empty() && now - q.front() >= kRateWindow) q.pop_front();
}

}  // namespace

bool isPublicIp(uint32_t code, BytesView ip) {
  if (code == proto::IP4 && ip.size() == 4) {
    uint8_t a = ip[0], b = ip[1];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;  // this net, private, loopback, multicast+
    // The mask keeps b's top two bits, so b from 64 to 127 matches: 100.64.x.x to 100.127.x.x.
    if (a == 100 && (b & 0xc0) == 64) return false;                // shared address space (CGNAT)
    if (a == 169 && b == 254) return false;                        // link-local
    if (a == 172 && (b & 0xf0) == 16) return false;
    if (a == 192 && b == 168) return false;
    if (a == 192 && b == 0 && ip[2] == 0) return false;  // protocol assignments
    if (a == 198 && (b & 0xfe) == 18) return false;      // benchmarking
    return true;
  }
  if (code == proto::IP6 && ip.size() == 16) {
    if (ip[0] == 0xff) return false;                      // multicast
    if ((ip[0] & 0xfe) == 0xfc) return false;             // unique local
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local
    if (std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t x) { return x == 0; })) {
      // ::, ::1 and IPv4-mapped / compatible forms: judge the IPv4 inside.
      if (ip[10] == 0xff && ip[11] == 0xff) return isPublicIp(proto::IP4, ip.subspan(12));
      return false;
    }
    if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0d && ip[3] == 0xb8) return false;  // documentation
    return true;
  }
  return false;
}

// Sliding one-minute window over starts, overall and per peer. Only admitted requests are stamped,
// so refused attempts do not prolong the wait: with a per-peer limit of 3 and starts at 0, 10 and
// 20 s, a request at 30 s is refused and one at 60 s can pass again.
bool DialBackPolicy::admit(const PeerId& requester, TimePoint now) {
  forgetOld(global_, now);
  if (global_.size() >= limits_.globalPerMinute) return false;
  auto it = perPeer_.find(requester);
  if (it == perPeer_.end()) {
    if (perPeer_.size() >= limits_.peersTracked) {
      // The sweep runs only when a new peer meets a full table. Entries still holding a recent
      // start stay, since dropping them would reset that peer's count; if none can go, the
      // newcomer is refused.
      for (auto p = perPeer_.begin(); p != perPeer_.end();) {
        forgetOld(p->second, now);
        p = p->second.empty() ? perPeer_.erase(p) : std::next(p);
      }
      if (perPeer_.size() >= limits_.peersTracked) return false;
    }
    it = perPeer_.emplace(requester, std::deque<TimePoint>{}).first;
  }
  forgetOld(it->second, now);
  if (it->second.size() >= limits_.perPeerPerMinute) return false;
  it->second.push_back(now);
  global_.push_back(now);
  return true;
}

DialBackDecision DialBackPolicy::judge(const PeerId& requester, const Multiaddr& observed, const Dial& request,
                                       TimePoint now) {
  DialBackDecision d;
  if (observed.has(proto::P2P_CIRCUIT)) {
    d.refusal = refuse(ResponseStatus::DialRefused, "request over a relayed connection");
    return d;
  }
  auto first = observed.splitFirst().first;
  if (!first || (first->code() != proto::IP4 && first->code() != proto::IP6)) {
    d.refusal = refuse(ResponseStatus::DialRefused, "requester's IP address unknown");
    return d;
  }
  if (!limits_.allowNonPublic && !isPublicIp(first->code(), first->value)) {
    d.refusal = refuse(ResponseStatus::DialRefused, "requester is not on a public address");
    return d;
  }
  if (!request.peerId.empty() && request.peerId != requester.bytes()) {
    d.refusal = refuse(ResponseStatus::BadRequest, "peer ID is not the requester's");
    return d;
  }
  std::vector<Multiaddr> keep;
  for (const auto& a : request.addrs) {
    // The cap counts addresses kept, not those examined.
    if (keep.size() >= limits_.addrsPerRequest) break;
    auto parts = a.components();
    if (parts.size() < 2 || !(parts[0] == *first)) continue;  // another host: never dialled
    if (parts[1].code() != proto::TCP && parts[1].code() != proto::UDP) continue;
    bool ok = true;
    for (const auto& c : parts) {
      if (c.code() == proto::P2P_CIRCUIT) ok = false;
      if (c.code() == proto::P2P && c.value != requester.bytes()) ok = false;
    }
    if (ok && std::find(keep.begin(), keep.end(), a) == keep.end()) keep.push_back(a);
  }
  if (keep.empty()) {
    d.refusal = refuse(ResponseStatus::DialRefused, "no address on the requester's IP");
    return d;
  }
  // The concurrency test comes first because admit() records a start when it succeeds; the other
  // order would spend quota on a request that is then refused.
  if (running_ >= limits_.concurrent || !admit(requester, now)) {
    d.refusal = refuse(ResponseStatus::DialRefused, "too many dial-backs");
    return d;
  }
  ++running_;
  d.plan = DialBackPlan{std::move(keep), now + limits_.dialTimeout};
  return d;
}

void DialBackPolicy::finished() {
  if (running_ > 0) --running_;
}

DialResponse dialBackResult(const std::optional<Multiaddr>& connected) {
  if (connected) return DialResponse{ResponseStatus::Ok, "", connected};
  return DialResponse{ResponseStatus::DialError, "no address could be dialled back", std::nullopt};
}

}  // namespace p2p::autonat
