// What a relay client does with a peer's bytes beyond the message codec:
// one hop message read off a stream (the first input byte picks how many
// bytes each read hands out), the relay's answer to RESERVE judged, and a
// relayed address taken apart. Reading never goes past the message.
#include <cstdlib>
#include <optional>

#include "p2p/base/protobuf.h"
#include "p2p/multiformats/multihash.h"
#include "p2p/protocols/circuitv2/circuit_addr.h"
#include "p2p/protocols/circuitv2/circuit_stream.h"
#include "p2p/protocols/circuitv2/reservation_answer.h"
#include "support/stream_input.h"

using namespace p2p;
using namespace p2p::circuitv2;

using fuzz::MemoryReader;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BytesView stream(data + 1, size - 1);
  MemoryReader reader(stream, size_t(data[0] >> 2) + 1);
  std::optional<Result<Bytes>> body;
  fuzz::runCoroutine([&]() -> Task<void> { body.emplace(co_await readMessageBody(reader)); });
  require(body.has_value());
  if (*body) {
    require((*body)->size() <= kMaxMessageSize);
    // The length prefix and the body, not one byte more.
    auto prefix = pb::readVarint(stream);
    require(prefix && prefix->first == (*body)->size() && reader.consumed == prefix->second + (*body)->size());
    if (auto hop = decodeHop(**body)) {
      static const PeerId relay = *PeerId::fromBytes(multihash::sha2_256(asBytes("relay")));
      static const PeerId self = *PeerId::fromBytes(multihash::sha2_256(asBytes("self")));
      // No key signs for a made-up peer ID, so no answer is accepted.
      require(!acceptReservation(*hop, relay, self, WallClock::time_point{}));
      (void)limitsOf(hop->limit, relay);
    }
  }
  if (auto addr = Multiaddr::fromBytes(stream)) {
    if (auto c = parseCircuitAddr(*addr)) {
      require(!c->relayAddr.has(proto::P2P_CIRCUIT));
      require(circuitAddrOf(c->relayAddr, c->relay).has_value() || c->relayAddr.has(proto::P2P));
    }
  }
  return 0;
}
