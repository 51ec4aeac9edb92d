#include "p2p/protocols/holepunch/punch_addrs.h"

#include <algorithm>

#include "p2p/protocols/autonat/dial_back_policy.h"

namespace p2p::holepunch {
namespace {

bool allZero(BytesView b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool portOk(const Component& c) { return c.value.size() == 2 && (c.value[0] | c.value[1]) != 0; }

bool namesAHost(uint32_t code, BytesView ip) {
  // Unspecified and multicast addresses never name one peer.
  if (allZero(ip)) return false;
  if (code == proto::IP4) return ip[0] != 0 && ip[0] < 224;
  return ip[0] != 0xff;  // anything but multicast
}

}  // namespace

bool isPunchable(const Multiaddr& addr, const AddressPolicy& policy) {
  auto parts = addr.components();
  if (!parts.empty() && parts.back().code() == proto::P2P) parts.pop_back();
  if (parts.size() < 2) return false;
  const Component& ip = parts[0];
  if (ip.code() != proto::IP4 && ip.code() != proto::IP6) return false;
  bool ipOk = autonat::isPublicIp(ip.code(), ip.value) ||
              (policy.allowNonPublic && namesAHost(ip.code(), ip.value));
  if (!ipOk) return false;
  if (parts.size() == 2) return parts[1].code() == proto::TCP && portOk(parts[1]);
  return parts.size() == 3 && parts[1].code() == proto::UDP && portOk(parts[1]) &&
         parts[2].code() == proto::QUIC_V1;
}

std::vector<Multiaddr> punchableAddrs(const std::vector<Multiaddr>& addrs, const AddressPolicy& policy) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (out.size() >= policy.maxAddrs) break;
    if (!isPunchable(a, policy)) continue;
    auto [head, last] = a.splitLast();
    Multiaddr bare = last && last->code() == proto::P2P ? head : a;
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
  }
  return out;
}

}  // namespace p2p::holepunch
