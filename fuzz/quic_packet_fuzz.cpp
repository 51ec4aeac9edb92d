// Datagrams from an unknown sender into a listening QUIC endpoint: the
// connection-ID demultiplexer, version negotiation, ngtcp2_accept and, for
// datagrams that reach a connection, ngtcp2_conn_read_pkt with the TLS
// handshake behind it. Input: datagrams, each a 2-byte big-endian length
// and that many bytes. Nothing leaves the process (every answer is
// dropped before the socket).
#include <cstddef>
#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "p2p/transport/quic/quic_transport.h"

namespace {

struct Shared {
  p2p::crypto::PrivateKey identity = *p2p::crypto::PrivateKey::generateEd25519();
  std::shared_ptr<p2p::tls::HostCertificate> certificate = std::make_shared<p2p::tls::HostCertificate>(identity);
  p2p::Multiaddr listenAddr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
  p2p::Multiaddr sender = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/40000");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Shared shared;
  // A fresh loop and endpoint per input: connections an input opened do
  // not carry over, and destroying the loop drops their pending timers.
  boost::asio::io_context io;
  p2p::quic::EndpointOptions o;
  o.identity = shared.identity;
  o.certificate = shared.certificate;
  o.maxConnections = 4;
  o.maxHandshakes = 4;
  o.dropOutgoing = [](p2p::BytesView) { return true; };
  auto endpoint = p2p::quic::Endpoint::bind(io.get_executor(), shared.listenAddr, std::move(o));
  if (!endpoint) return 0;
  size_t pos = 0;
  for (int datagrams = 0; pos + 2 <= size && datagrams < 16; ++datagrams) {
    size_t len = size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    len = std::min(len, size - pos);
    (*endpoint)->receiveDatagram(p2p::BytesView(data + pos, len), shared.sender);
    pos += len;
    io.poll();  // the answers each datagram caused
  }
  (*endpoint)->close();
  io.poll();
  return 0;
}
