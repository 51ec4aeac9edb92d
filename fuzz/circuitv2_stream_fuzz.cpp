// What a relay client does with a peer's bytes beyond the message codec:
// one hop message read off a stream (the first input byte picks how many
// bytes each read hands out), the relay's answer to RESERVE judged, and a
// relayed address taken apart. Reading never goes past the message.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>

#include "p2p/base/protobuf.h"
#include "p2p/multiformats/multihash.h"
#include "p2p/protocols/circuitv2/circuit_addr.h"
#include "p2p/protocols/circuitv2/circuit_stream.h"
#include "p2p/protocols/circuitv2/reservation_answer.h"

using namespace p2p;
using namespace p2p::circuitv2;

namespace {

class MemoryReader : public ByteReader {
 public:
  MemoryReader(BytesView data, size_t chunk) : data_(data), chunk_(chunk) {}
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), chunk_, data_.size() - consumed});
    std::copy_n(data_.begin() + consumed, n, buf.begin());
    consumed += n;
    co_return n;
  }
  size_t consumed = 0;

 private:
  BytesView data_;
  size_t chunk_;
};

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BytesView stream(data + 1, size - 1);
  MemoryReader reader(stream, size_t(data[0] >> 2) + 1);
  std::optional<Result<Bytes>> body;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> Task<void> { body.emplace(co_await readMessageBody(reader)); },
                        [](std::exception_ptr e) { require(!e); });
  io.run();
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
