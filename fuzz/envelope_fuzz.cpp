// Signed envelopes and peer records from peers.
#include <cstddef>
#include <cstdint>

#include "p2p/record/envelope.h"
#include "p2p/record/peer_record.h"

using namespace p2p;

// Feeds the same bytes to the envelope decoder and to the peer-record opener, trapping when an
// accepted result breaks a rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  auto env = record::decodeEnvelope(in);
  if (env) {
    auto again = record::decodeEnvelope(env->marshal());
    if (!again || !(again->publicKey == env->publicKey) || again->payload != env->payload ||
        again->payloadType != env->payloadType || again->signature != env->signature) {
      __builtin_trap();
    }
    size_t skipped = 0;
    // Tried whatever payloadType says: a payload that fails to parse is fine, but a parsed record
    // must keep to the address cap.
    auto rec = record::PeerRecord::unmarshal(env->payload, &skipped);
    if (rec && rec->addrs.size() > record::kMaxPeerRecordAddrs) __builtin_trap();
  }
  auto opened = record::openPeerRecord(in);
  // Otherwise one peer could sign addresses in another's name.
  if (opened && opened->record.peerId != opened->envelope.signer()) __builtin_trap();
  return 0;
}
