#pragma once
// WebSocket dialling: plain (/ws) and over TLS (/wss, /tls/ws,
// /tls/sni/<name>/ws), TCP underneath. The connection is a byte stream over
// binary messages; the peer may split or merge messages as it likes.
//
// Secure WebSockets trust the system's CA store (OpenSSL's default paths,
// so SSL_CERT_FILE and SSL_CERT_DIR apply) and check that the certificate
// names the host: the DNS or SNI name, or the IP address of an IP literal.
// There is no way to turn that check off.
#include <memory>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"
#include "p2p/core/raw_conn.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::websocket {

// The largest message accepted from the peer (js-libp2p sends one message
// per chunk its upper layers write, 64 KiB and a little at most) and the
// largest one we send; longer writes go as several messages.
inline constexpr size_t kMaxReadMessage = 4 << 20;
inline constexpr size_t kMaxWriteMessage = 256 << 10;
// Connecting, TLS and the upgrade together, when the context allows more.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// How long close() waits for the peer's answer to our close frame.
inline constexpr auto kCloseTimeout = std::chrono::seconds(5);

// Whether `addr` is a WebSocket address this transport dials (a trailing
// /p2p/<id> is allowed).
bool canDial(const Multiaddr& addr);

// Connects, runs TLS when asked and the HTTP upgrade (path "/"). The
// connection's addresses are the IP and port with the WebSocket suffix; a
// secure connection to a name reads /ip4/../tcp/../tls/sni/<name>/ws, so it
// can be dialled again and verified by that name.
Task<Result<std::unique_ptr<RawConn>>> dial(Context ctx, const Multiaddr& addr);

}  // namespace p2p::websocket
