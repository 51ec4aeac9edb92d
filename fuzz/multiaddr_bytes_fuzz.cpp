// Binary multiaddrs: decoding never fails badly, and whatever decodes
// prints to text that parses back to the same bytes.
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "p2p/multiformats/multiaddr.h"
#include "p2p/transport/websocket/ws_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = p2p::Multiaddr::fromBytes({data, size});
  if (!m) return 0;
  std::string text = m->toString();
  auto back = p2p::Multiaddr::parse(text);
  if (!back || back->bytes() != m->bytes()) {
    std::fprintf(stderr, "round trip broke for %s: %s\n", text.c_str(),
                 back ? p2p::toHex(back->bytes()).c_str() : back.error().message.c_str());
    std::abort();
  }
  // Taking the address apart and putting it together again is lossless.
  if (p2p::Multiaddr::fromComponents(m->components()) != *m) std::abort();
  auto [rest, last] = m->splitLast();
  if (!last || rest.encapsulate(*last) != *m) std::abort();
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
