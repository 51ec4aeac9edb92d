#pragma once
// Turns a raw connection into a secured, multiplexed one: security protocol
// negotiation (multistream-select), the TLS or Noise handshake, then the
// muxer, chosen inside the handshake when both sides support that.
//
// Round trips are spent sparingly: an outbound connection proposes a single
// security protocol and sends its first handshake message in the same
// packet; the listener answers negotiation and handshake together. A peer
// that refuses the proposal leaves the connection unusable, and the caller
// dials again with the next protocol (see kSecurityRefusedId).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/core/connection.h"
#include "p2p/core/raw_conn.h"
#include "p2p/crypto/keys.h"
#include "p2p/mux/yamux_conn/yamux_connection.h"
#include "p2p/core/secure_conn.h"
#include "p2p/mux/yamux/frame.h"
#include "p2p/security/noise/noise_handshake.h"
#include "p2p/security/tls/tls_session.h"

namespace p2p::tls {
class TlsCertificate;
class HostCertificate;
}

namespace p2p::upgrader {

inline constexpr std::string_view kSecurityRefusedId = "upgrader.security_refused";
inline constexpr std::string_view kTlsProtocol = tls::kProtocolId;
inline constexpr std::string_view kNoiseProtocol = noise::kNoiseProtocolId;
inline constexpr std::string_view kYamuxProtocol = yamux::kProtocolId;

struct UpgraderConfig {
  crypto::PrivateKey identity;
  // Security protocols in order of preference.
  std::vector<std::string> security{std::string(kTlsProtocol), std::string(kNoiseProtocol)};
  std::shared_ptr<const tls::TlsCertificate> tlsCertificate;  // made per connection when null
  // The host's certificate, renewed as it ages; takes precedence over
  // tlsCertificate. Making a certificate costs as much as the rest of a
  // handshake, so a host makes one for all its connections.
  std::shared_ptr<tls::HostCertificate> hostCertificate;
  yamux::ConnectionOptions yamux;
  // What the connections' ConnectionInfo names as their transport, and
  // their limits when the transport underneath is a limited one.
  std::string transport = "tcp";
  std::optional<ConnectionLimits> limits;
};

// Outbound: proposes `securityProtocol` and authenticates `expected` (empty
// accepts any peer).
Task<Result<std::shared_ptr<Connection>>> upgradeOutbound(boost::asio::any_io_executor ex,
                                                          std::unique_ptr<RawConn> raw,
                                                          const UpgraderConfig& config,
                                                          std::string securityProtocol, PeerId expected);

// Inbound: answers the dialer's proposals with the protocols we support.
Task<Result<std::shared_ptr<Connection>>> upgradeInbound(boost::asio::any_io_executor ex, std::unique_ptr<RawConn> raw,
                                                         const UpgraderConfig& config);

// A connection we dialled while the peer dialled us (a TCP simultaneous
// open: both hold an outbound socket) and on which the peer leads: we
// answer its proposals as a listener would, run the handshake's responder
// and the muxer's server side, and authenticate `expected` (never empty).
// It stays an outbound connection: we asked for it, and the address we
// reached the peer at is worth keeping.
Task<Result<std::shared_ptr<Connection>>> upgradeDialedAsServer(boost::asio::any_io_executor ex,
                                                                std::unique_ptr<RawConn> raw,
                                                                const UpgraderConfig& config, PeerId expected);

}  // namespace p2p::upgrader
