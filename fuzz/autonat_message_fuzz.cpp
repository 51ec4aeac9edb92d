// AutoNAT messages from peers: the decoder, and the service's judgement of
// whatever DIAL it lets through.
#include <cstddef>
#include <cstdint>

#include "p2p/multiformats/multihash.h"
#include "p2p/protocols/autonat/autonat_message.h"
#include "p2p/protocols/autonat/dial_back_policy.h"

using namespace p2p;
using namespace p2p::autonat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeNotes notes;
  auto m = decode(BytesView(data, size), &notes);
  if (!m) return 0;
  // Messages are compared, not bytes: one message can arrive in more than one encoding, so encode
  // need not reproduce the input.
  auto again = decode(encode(*m));
  if (!again || !(*again == *m)) __builtin_trap();
  if (!m->dial) return 0;
  if (m->dial->addrs.size() > kMaxDialAddrs) __builtin_trap();

  static const PeerId requester = *PeerId::fromBytes(multihash::sha2_256(asBytes("requester")));
  static const Multiaddr observed = *Multiaddr::parse("/ip4/11.0.0.5/tcp/40000");
  const TimePoint t0 = TimePoint{} + std::chrono::hours(1);
  // A new policy for each input and a fixed t0 keep earlier inputs and the real clock out of the
  // verdict, so a crash can be replayed.
  DialBackPolicy policy;
  auto d = policy.judge(requester, observed, *m->dial, t0);
  if (d.plan) {
    // Never an address of another host.
    for (const auto& a : d.plan->addrs) {
      auto first = a.splitFirst().first;
      if (!first || !(*first == *observed.splitFirst().first) || a.has(proto::P2P_CIRCUIT)) __builtin_trap();
    }
  }
  return 0;
}
