#pragma once
// A secure WebSocket front for a relay that listens on TCP only: it takes
// TLS with a lab's certificate and the WebSocket upgrade on its port, and
// carries each connection's bytes to and from the backend's TCP port,
// unchanged (libp2p over WebSockets is the same byte stream in binary
// messages). The dialler authenticates the relay by its security
// handshake, so nothing in between needs to know libp2p. A backend that
// is down or goes away ends the WebSocket, as a stopped relay would.
// Create it on a thread inside the network it is to serve in: the
// listening socket belongs there, and a thread of its own serves it.
#include <cstdint>
#include <memory>
#include <string>

#include "p2p/base/result.h"

namespace qiv::e2e {

class WssFront {
 public:
  struct Options {
    std::string listenAddress = "0.0.0.0";
    uint16_t port = 443;
    std::string certificateChainFile;  // PEM, the server's certificate first
    std::string privateKeyFile;        // PEM
    // When set, a TLS client that does not ask for this name (SNI) is
    // refused in the handshake, so a lab sees that the dialler sends it.
    std::string requiredServerName;
    std::string backendAddress;        // IPv4 text
    uint16_t backendPort = 0;
  };
  static p2p::Result<std::unique_ptr<WssFront>> start(Options o);
  // Closes the listener and every connection, then ends the thread.
  ~WssFront();
  WssFront(const WssFront&) = delete;
  WssFront& operator=(const WssFront&) = delete;

  struct Impl;

 private:
  explicit WssFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::e2e
