#pragma once
// The TLS client side of secure WebSockets, in OpenSSL terms: a context
// that trusts the system's CAs, and per connection the server name and the
// name or address the certificate must carry.
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "p2p/base/result.h"
#include "p2p/transport/websocket/ws_target.h"

namespace p2p::websocket {

// A client context over OpenSSL's default verify paths, peer verification
// on, TLS 1.2 at least. OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR when a
// context loads its paths, so a context is kept until those change and
// made again after that.
Result<std::shared_ptr<SSL_CTX>> clientTlsContext();

// Sets SNI and the host check (a DNS name), or the IP address check (an
// IP literal, no SNI).
Status prepareClient(SSL* ssl, const WsTarget& target);

// Why certificate verification failed, or empty when it did not.
std::string verifyFailure(const SSL* ssl);

}  // namespace p2p::websocket
