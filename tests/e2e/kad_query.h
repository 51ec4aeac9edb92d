#pragma once
// A DHT request from a test's own client: FIND_NODE of a key, as a peer
// that wants to know who is close to it would ask.
#include <string>
#include <vector>

#include "p2p/protocols/kad/kad_message.h"
#include "p2p/protocols/kad/kad_protocol.h"
#include "protocol_client.h"

namespace qiv::e2e {

// The peer IDs named by the node's answer to FIND_NODE of `target`. No
// answer at all (a node that does not serve the DHT refuses the stream)
// leaves the reason in `error`, which is cleared on an answer.
inline std::vector<std::string> findNode(ProtocolClient& client, const std::string& node, const std::string& target,
                                         std::string* error) {
  p2p::kad::Message m;
  m.type = p2p::kad::MessageType::FindNode;
  m.key = p2p::PeerId::parse(target)->bytes();
  auto frame = p2p::kad::encodeFrame(m);
  auto end = client.exchange(node, std::string(p2p::kad::kProtocolId), {*frame}, true);
  std::vector<std::string> out;
  if (!end.closed || end.received.empty()) {
    *error = end.openError + end.readError;
    if (error->empty()) *error = "no answer";
    return out;
  }
  // Skip the length; the body is all that is left.
  size_t at = 0;
  while (at < end.received.size() && (end.received[at] & 0x80)) ++at;
  auto answer = p2p::kad::decode(p2p::BytesView(end.received).subspan(at + 1));
  if (!answer) {
    *error = answer.error().message;
    return out;
  }
  for (auto& p : answer->closerPeers) out.push_back(p.id.toBase58());
  error->clear();
  return out;
}

}  // namespace qiv::e2e
