#pragma once
// Stable identities of the TLS channel's errors, so the connection upgrader
// can tell a lying peer from a broken network without parsing messages.
#include <string>
#include <string_view>

#include "p2p/base/result.h"

namespace p2p::tls {

// The peer's certificate failed a check (chain, time, self-signature, the
// libp2p extension, the identity signature).
inline constexpr std::string_view kBadCertificateId = "tls.bad_certificate";
// The certificate is valid but names a peer other than the one dialled.
inline constexpr std::string_view kPeerIdMismatchId = "tls.peer_id_mismatch";
// The peer sent a fatal alert: it refused our certificate or our offer.
inline constexpr std::string_view kPeerAlertId = "tls.peer_alert";
// No application protocol in common (ALPN).
inline constexpr std::string_view kNoCommonProtocolId = "tls.no_common_protocol";
// Any other protocol failure (malformed records, wrong version, ...).
inline constexpr std::string_view kProtocolErrorId = "tls.protocol_error";

inline Error badCertificate(std::string why) {
  return Error(kBadCertificateId, "tls: bad certificate: " + why);
}

}  // namespace p2p::tls
