#include "p2p/protocols/kad/answer_addrs.h"

#include <algorithm>

namespace p2p::kad {

bool onLoopback(const Multiaddr& a) {
  auto c = a.components();
  if (c.empty()) return false;
  const auto& v = c[0].value;
  if (c[0].code() == proto::IP4) return v.size() == 4 && v[0] == 127;
  if (c[0].code() == proto::IP6)
    return v.size() == 16 && std::all_of(v.begin(), v.end() - 1, [](uint8_t b) { return b == 0; }) && v[15] == 1;
  return false;
}

void keepReachableAddrs(Message& answer, const Multiaddr& from) {
  if (onLoopback(from)) return;
  auto strip = [](std::vector<Peer>& peers) {
    for (auto& p : peers) std::erase_if(p.addrs, onLoopback);
  };
  strip(answer.closerPeers);
  strip(answer.providerPeers);
}

}  // namespace p2p::kad
