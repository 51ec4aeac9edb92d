/*
 * Joins the sources' lists, an address offered twice keeping its first place, and compares the
 * result in order, so a mere reordering also counts as a change.
 */
#include "p2p/host/addrs/addr_manager.h"

#include <algorithm>

namespace p2p::addrs {

std::vector<Multiaddr> AddrManager::advertised() const {
  std::vector<Multiaddr> out;
  auto t = clock_();
  for (auto& s : sources_)
    for (auto& a : s->addrs(t))
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

bool AddrManager::changed(std::vector<Multiaddr>& now) {
  now = advertised();
  if (now == last_) return false;
  last_ = now;
  return true;
}

}  // namespace p2p::addrs
