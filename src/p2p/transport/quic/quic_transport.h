#pragma once
// QUIC v1 transport: one UDP socket per endpoint, shared by the listener
// and every outgoing dial (so that a later hole punch leaves from the port
// peers already know). Connections are authenticated by the libp2p TLS
// certificate and carry native QUIC streams; they implement the platform's
// Connection and Stream interfaces with the semantics of Yamux streams.
// Everything runs on the endpoint's executor.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/context.h"
#include "p2p/core/connection.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/security/tls/certificate.h"
#include "p2p/security/tls/host_certificate.h"
#include "p2p/security/tls/verified_certificates.h"
#include "p2p/security/tls/tls_session.h"

namespace p2p::quic {

// What ConnectionInfo names for a QUIC connection: TLS 1.3 with the libp2p
// certificate secures it, and QUIC itself multiplexes its streams.
inline constexpr std::string_view kSecurityName = tls::kProtocolId;
inline constexpr std::string_view kMuxerName = "quic";
inline constexpr std::string_view kTransportName = "quic-v1";

// Stable identities of the transport's errors.
inline constexpr std::string_view kHandshakeFailedId = "quic.handshake_failed";
inline constexpr std::string_view kPeerIdMismatchId = "quic.peer_id_mismatch";
inline constexpr std::string_view kLimitId = "quic.limit";

struct EndpointOptions {
  crypto::PrivateKey identity;
  // The certificate source shared with the host's TCP TLS; made from the
  // identity when null.
  std::shared_ptr<tls::HostCertificate> certificate;
  // Tests: a certificate presented instead (e.g. one without the libp2p
  // extension).
  std::shared_ptr<const tls::TlsCertificate> certificateOverride;
  // A dial-only endpoint answers no handshake.
  bool acceptInbound = true;

  size_t maxConnections = 1024;   // established and handshaking, both ways
  size_t maxHandshakes = 128;     // inbound handshakes in progress
  size_t maxAcceptBacklog = 128;  // inbound connections not accepted yet
  uint64_t maxStreams = 256;      // concurrent streams the peer may open
  size_t maxStreamBacklog = 256;  // inbound streams not accepted yet
  // Bytes a stream keeps until the peer acknowledges them; a write waits
  // for room past this.
  size_t streamSendBuffer = size_t(1) << 20;
  // Receive windows: the initial ones, and the ceilings ngtcp2 may grow
  // them to as the application keeps up.
  uint64_t streamWindow = uint64_t(1) << 20;
  uint64_t connectionWindow = uint64_t(3) << 20;
  uint64_t maxStreamWindow = uint64_t(16) << 20;
  uint64_t maxConnectionWindow = uint64_t(24) << 20;

  Clock::duration idleTimeout = std::chrono::seconds(30);
  Clock::duration keepAlive = std::chrono::seconds(15);
  Clock::duration handshakeTimeout = std::chrono::seconds(10);
  // Unix seconds against which certificates are judged.
  std::function<int64_t()> clock;
  // Peer certificates verified before, shared with the host's TCP TLS;
  // the endpoint keeps its own when null.
  std::shared_ptr<tls::VerifiedCertificates> verified;

  // Called once when a connection of this endpoint ends.
  std::function<void(Connection&)> onConnectionClosed;
  // Tests: sees every datagram before it is sent; true drops it.
  std::function<bool(BytesView datagram)> dropOutgoing;
};

class Endpoint {
 public:
  struct Impl;
  // Binds the UDP socket of /ip4|ip6/<ip>/udp/<port>/quic-v1 (port 0: any).
  static Result<std::shared_ptr<Endpoint>> bind(boost::asio::any_io_executor ex, const Multiaddr& addr,
                                                EndpointOptions options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The bound address, with the actual port.
  const Multiaddr& addr() const;
  // Connects to `addr`; the peer's certificate must name `expected`
  // (which may not be empty). Done once the handshake is confirmed.
  Task<Result<std::shared_ptr<Connection>>> dial(Context ctx, const Multiaddr& addr, PeerId expected);
  // The next authenticated inbound connection, even one its peer closed since; fails once closed.
  Task<Result<std::shared_ptr<Connection>>> accept();
  // Closes every connection and the socket.
  void close();
  bool closed() const;
  // Whether it answers handshakes (EndpointOptions::acceptInbound).
  bool listening() const;
  size_t connectionCount() const;

  // Sends `datagram` from the endpoint's socket to `to` (an
  // /ip4|ip6/../udp/.. address), outside any connection: a hole punch
  // opens our NAT towards a peer this way before the peer's handshake
  // arrives. False when it could not be sent.
  bool sendUnconnected(BytesView datagram, const Multiaddr& to);

  // The packet input path without the socket: handles `datagram` as if it
  // had come from `from` (an /ip4|ip6/../udp/.. address). For fuzzing.
  void receiveDatagram(BytesView datagram, const Multiaddr& from);

 private:
  explicit Endpoint(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// /ip4|ip6/<ip>/udp/<port>/quic-v1, optionally ending in /p2p/<id>.
bool canDial(const Multiaddr& addr);
// Whether the address is a QUIC v1 address one may listen on.
bool isListenAddr(const Multiaddr& addr);

}  // namespace p2p::quic
