#pragma once
// The certificates of the WebSocket tests: one trusted CA per process
// (OpenSSL reads SSL_CERT_FILE when our client context is made; a later
// change of the variable makes a new one) and one nobody trusts.
#include <cstdlib>

#include "../support/test_ca.h"

namespace p2p::testing {

struct WsPki {
  TestCa trusted{"qiv websocket test CA"};
  TestCa stranger{"a CA nobody trusts"};
  std::string trustedFile = writeTestFile("ws-ca", trusted.certPem());
  std::string strangerFile = writeTestFile("ws-stranger-ca", stranger.certPem());
  PemPair server = trusted.issue({"DNS:localhost", "IP:127.0.0.1", "IP:::1"});
  PemPair localhostOnly = trusted.issue({"DNS:localhost"});
  PemPair untrusted = stranger.issue({"DNS:localhost", "IP:127.0.0.1"});
};

inline const WsPki& wsPki() {
  static WsPki p;
  return p;
}

// Our dials trust the test CA from here on.
inline void trustTestCa() { ::setenv("SSL_CERT_FILE", wsPki().trustedFile.c_str(), 1); }

}  // namespace p2p::testing
