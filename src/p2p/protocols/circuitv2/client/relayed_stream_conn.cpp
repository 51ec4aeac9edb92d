#include "p2p/protocols/circuitv2/client/relayed_stream_conn.h"

namespace p2p::circuitv2 {
namespace {

class RelayedStreamConn final : public RawConn {
 public:
  RelayedStreamConn(std::shared_ptr<Stream> s, Multiaddr local, Multiaddr remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  // The stream must not outlive the connection made over it: the relay
  // counts it against the peer's circuits until it ends.
  ~RelayedStreamConn() override { s_->reset(); }

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override { return s_->readSome(buf); }
  Task<Result<size_t>> writeSome(BytesView data) override { return s_->writeSome(data); }
  // Once the circuit is no longer wanted nothing on it is worth a
  // graceful end: the relay frees both halves when it sees the reset.
  void close() override { s_->reset(); }
  const Multiaddr& localAddr() const override { return local_; }
  const Multiaddr& remoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Stream> s_;
  Multiaddr local_, remote_;
};

}  // namespace

std::unique_ptr<RawConn> relayedStreamConn(std::shared_ptr<Stream> stream, Multiaddr local, Multiaddr remote) {
  return std::make_unique<RelayedStreamConn>(std::move(stream), std::move(local), std::move(remote));
}

}  // namespace p2p::circuitv2
