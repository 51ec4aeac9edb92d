// Circuit Relay v2 input from peers: hop and stop messages, and the
// reservation voucher a relay hands back, all tried on every input.
#include <cstddef>
#include <cstdint>

#include "p2p/multiformats/multihash.h"
#include "p2p/protocols/circuitv2/circuit_message.h"
#include "p2p/protocols/circuitv2/voucher.h"

using namespace p2p;
using namespace p2p::circuitv2;

namespace {

void checkAddrs(const std::optional<Peer>& p) {
  if (p && (p->id.empty() || p->addrs.size() > kMaxAddrs)) __builtin_trap();
}

void tryVoucher(BytesView envelope) {
  static const PeerId relay = *PeerId::fromBytes(multihash::sha2_256(asBytes("relay")));
  static const PeerId self = *PeerId::fromBytes(multihash::sha2_256(asBytes("self")));
  auto v = openVoucher(envelope, relay, self, WallClock::time_point{});
  // No key signs for a sha2-256 peer ID we made up from a text.
  if (v) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  if (auto hop = decodeHop(in)) {
    checkAddrs(hop->peer);
    if (hop->reservation && hop->reservation->addrs.size() > kMaxAddrs) __builtin_trap();
    // What we decode we can write again, and it reads back the same.
    auto again = decodeHop(encode(*hop));
    if (!again || !(*again == *hop)) __builtin_trap();
    if (hop->reservation) tryVoucher(hop->reservation->voucher);
    if (hop->limit) (void)durationLimit(*hop->limit);
  }
  if (auto stop = decodeStop(in)) {
    checkAddrs(stop->peer);
    auto again = decodeStop(encode(*stop));
    if (!again || !(*again == *stop)) __builtin_trap();
  }
  if (auto v = Voucher::unmarshal(in)) {
    auto again = Voucher::unmarshal(v->marshal());
    if (!again || !(*again == *v)) __builtin_trap();
  }
  tryVoucher(in);
  return 0;
}
