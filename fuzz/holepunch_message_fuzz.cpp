// DCUtR CONNECT and SYNC messages from peers.
#include <cstddef>
#include <cstdint>

#include "p2p/protocols/holepunch/holepunch_message.h"

using namespace p2p;
using namespace p2p::holepunch;

// Input that fails to decode is passed over; an accepted message must respect the address limits
// and survive re-encoding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeNotes notes;
  auto m = decode(BytesView(data, size), &notes);
  if (!m) return 0;
  if (m->obsAddrs.size() > kMaxObsAddrs) __builtin_trap();
  for (const auto& a : m->obsAddrs) {
    if (a.empty()) __builtin_trap();
  }
  // Compares messages, not bytes, so input need not match encode's own output.
  auto again = decode(encode(*m));
  if (!again || !(*again == *m)) __builtin_trap();
  return 0;
}
