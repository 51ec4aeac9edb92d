#pragma once
// What the AutoNAT service agrees to dial back, decided before any dial.
//
// It dials only addresses on the IP it saw the request come from, so a
// request cannot point our dials at a third party (no amplification), and
// never over a relayed connection, where that IP is the relay's. Dial-backs
// are rate limited overall and per requesting peer, run a bounded number at
// once, and each has a time limit. The dial itself goes over a fresh
// connection (the caller's job), so the connection the request came on
// cannot fake the verdict.
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/protocols/autonat/autonat_message.h"
#include "p2p/protocols/autonat/reachability.h"

namespace p2p::autonat {

struct ServiceLimits {
  size_t globalPerMinute = 30;
  size_t perPeerPerMinute = 3;
  size_t concurrent = 8;
  size_t addrsPerRequest = 16;  // addresses dialled for one request at most
  size_t peersTracked = 1024;   // per-peer rate state kept at once
  Duration dialTimeout = std::chrono::seconds(15);
  // Loopback, private and link-local requesters are refused unless this is
  // set (for labs and tests on one machine).
  bool allowNonPublic = false;
};

struct DialBackPlan {
  std::vector<Multiaddr> addrs;  // what to dial, in the request's order
  TimePoint deadline;            // the whole dial-back ends by then
};

// Either a plan (the caller dials, then calls `finished`) or the answer to
// send at once.
struct DialBackDecision {
  std::optional<DialBackPlan> plan;
  DialResponse refusal;
};

class DialBackPolicy {
 public:
  explicit DialBackPolicy(ServiceLimits limits = {}) : limits_(limits) {}

  // `observed`: the remote address of the connection the request came on.
  DialBackDecision judge(const PeerId& requester, const Multiaddr& observed, const Dial& request, TimePoint now);
  // A planned dial-back has ended (whatever its outcome).
  void finished();
  size_t running() const { return running_; }

 private:
  bool admit(const PeerId& requester, TimePoint now);

  ServiceLimits limits_;
  size_t running_ = 0;
  std::deque<TimePoint> global_;  // starts within the last minute
  std::unordered_map<PeerId, std::deque<TimePoint>> perPeer_;
};

// The answer once the planned dials are done: OK with the first address
// that connected, else E_DIAL_ERROR.
DialResponse dialBackResult(const std::optional<Multiaddr>& connected);

// Whether an IP (the value of an ip4 or ip6 component) is routable on the
// public internet.
bool isPublicIp(uint32_t code, BytesView ip);

}  // namespace p2p::autonat
