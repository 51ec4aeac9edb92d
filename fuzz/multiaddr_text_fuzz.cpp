// Text multiaddrs: parsing never fails badly, and whatever parses prints to
// a canonical text that parses to the same bytes and prints unchanged.
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "p2p/multiformats/multiaddr.h"
#include "p2p/transport/websocket/ws_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = p2p::Multiaddr::parse(text);
  if (!m) {
    if (m.error().message.empty()) std::abort();
    return 0;
  }
  auto fromBytes = p2p::Multiaddr::fromBytes(m->bytes());
  if (!fromBytes || *fromBytes != *m) {
    std::fprintf(stderr, "bytes of a parsed address do not decode: %s\n",
                 fromBytes ? "differ" : fromBytes.error().message.c_str());
    std::abort();
  }
  std::string canonical = m->toString();
  auto again = p2p::Multiaddr::parse(canonical);
  if (!again || *again != *m || again->toString() != canonical) {
    std::fprintf(stderr, "canonical text %s does not round trip\n", canonical.c_str());
    std::abort();
  }
  // How the WebSocket transport reads the address: nothing but host-name
  // characters reaches the HTTP Host header.
  if (auto ws = p2p::websocket::parseTarget(*m)) {
    for (char ch : ws->hostHeader()) {
      bool ok = std::isalnum(static_cast<unsigned char>(ch)) || (ch != 0 && std::strchr("-._:[]", ch) != nullptr);
      if (!ok) std::abort();
    }
  }
  return 0;
}
