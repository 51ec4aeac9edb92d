#pragma once
// The addresses we advertise, from sources that each offer candidates under
// a confirmation rule of their own: the interface addresses of our
// listeners (always), addresses peers observe (once enough distinct peers
// agree), and later mapped and relayed ones. The manager joins the sources
// in the order added and tells when the advertised set changes.
#include <functional>
#include <memory>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::addrs {

class AddrSource {
 public:
  virtual ~AddrSource() = default;
  // The confirmed candidates at `now`, best first.
  virtual std::vector<Multiaddr> addrs(Clock::time_point now) = 0;
};

class AddrManager {
 public:
  using ClockFn = std::function<Clock::time_point()>;
  explicit AddrManager(ClockFn clock = [] { return Clock::now(); }) : clock_(std::move(clock)) {}

  void addSource(std::shared_ptr<AddrSource> source) { sources_.push_back(std::move(source)); }
  // Every source's addresses, in source order, each once.
  std::vector<Multiaddr> advertised() const;
  // Whether the advertised set differs from the one last returned here
  // (the first call compares with an empty set); `now` gets the set.
  bool changed(std::vector<Multiaddr>& now);
  Clock::time_point now() const { return clock_(); }

 private:
  ClockFn clock_;
  std::vector<std::shared_ptr<AddrSource>> sources_;
  std::vector<Multiaddr> last_;
};

}  // namespace p2p::addrs
