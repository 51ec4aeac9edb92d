// The reservation task's view of the node's real host.
#include "p2p/base/context_await.h"
#include "p2p/host/basic/host.h"
#include "qivpeer/hosted_relay.h"
#include "qivpeer/log.h"

namespace qiv {
namespace {

// Holds the node's host by reference only, so the host must outlive this object and any
// reservation task that uses it.
class NodeReservationHost final : public ReservationHost {
 public:
  explicit NodeReservationHost(p2p::host::Host& h) : h_(h) {}

  // Keeps the smallest opening time among the peer's connections that are not limited: with two
  // opened at 5 and 9 it returns 5. The reservation task compares this with the time it noted at
  // the grant.
  std::optional<p2p::Clock::time_point> connectedSince(const p2p::PeerId& peer) override {
    std::optional<p2p::Clock::time_point> oldest;
    for (const auto& c : h_.connections())
      if (!c.limited() && c.remotePeer == peer && (!oldest || c.opened < *oldest)) oldest = c.opened;
    return oldest;
  }
  p2p::Task<p2p::Status> connect(p2p::Context ctx, p2p::PeerInfo peer) override {
    return h_.connect(std::move(ctx), std::move(peer));
  }
  void protect(const p2p::PeerId& peer, std::string_view tag) override { (void)h_.connManager().protect(peer, tag); }
  void unprotect(const p2p::PeerId& peer, std::string_view tag) override { (void)h_.connManager().unprotect(peer, tag); }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  p2p::Task<void> sleep(p2p::Context ctx, p2p::Clock::duration d) override {
    // A child context with timeout `d` ends at the timeout or together with `ctx`, whichever comes
    // first, so stopping the node cuts the pause short. The caller has to check `ctx` again
    // afterwards.
    auto pause = ctx.withTimeout(d);
    co_await p2p::waitDone(pause);
    pause.cancel();
  }
  void log(std::string_view line) override { logLine(line); }

 private:
  p2p::host::Host& h_;
};

}  // namespace

std::unique_ptr<ReservationHost> reservationHostOf(p2p::host::Host& h) { return std::make_unique<NodeReservationHost>(h); }

}  // namespace qiv
