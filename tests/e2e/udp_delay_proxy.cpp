#include "udp_delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

namespace qiv::e2e {

using Clock = std::chrono::steady_clock;

struct UdpDelayProxy::Impl {
  struct Held {
    Clock::time_point due;
    bool toServer;
    std::vector<uint8_t> data;
  };
  int front = -1;  // faces the client
  int back = -1;   // connected to the target
  uint16_t port = 0;
  std::chrono::microseconds oneWay{};
  size_t maxQueued = 0;
  std::optional<sockaddr_in> client;
  std::deque<Held> queue;  // in arrival order, so due times only grow
  std::atomic<bool> stopping{false};
  std::thread thread;

  // Takes at most one datagram per call; poll reports the socket again if more wait. An empty
  // datagram gives n == 0 and is relayed like the others.
  void receive(int fd, bool toServer) {
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    // Replies go to this first sender for good; datagrams from later senders are still forwarded
    // to the target.
    if (toServer && !client) client = from;
    // The limit covers both directions together, and the newest datagram is the one dropped.
    if (queue.size() >= maxQueued) return;
    queue.push_back({Clock::now() + oneWay, toServer, std::vector<uint8_t>(buf, buf + n)});
  }

  void run() {
    while (!stopping) {
      auto now = Clock::now();
      while (!queue.empty() && queue.front().due <= now) {
        auto& h = queue.front();
        if (h.toServer)
          (void)::send(back, h.data.data(), h.data.size(), MSG_DONTWAIT);
        else if (client)
          (void)::sendto(front, h.data.data(), h.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&*client),
                         sizeof *client);
        queue.pop_front();
      }
      // Caps the sleep at 20 ms, so an idle loop still notices stopping soon.
      int timeout = 20;
      if (!queue.empty()) {
        // The cast rounds down: with 2.7 ms left poll waits 2 ms, then polls without waiting until
        // the datagram is due, rather than oversleeping.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - Clock::now()).count();
        // An overdue datagram gives a negative wait, which poll would take as no timeout at all.
        timeout = int(std::clamp<long long>(wait, 0, 20));
      }
      pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
      if (::poll(fds, 2, timeout) <= 0) continue;
      if (fds[0].revents & POLLIN) receive(front, true);
      if (fds[1].revents & POLLIN) receive(back, false);
    }
  }

  // The thread is joined before its sockets are closed. The checks matter when start fails
  // halfway, with no thread and perhaps a missing socket.
  ~Impl() {
    stopping = true;
    if (thread.joinable()) thread.join();
    if (front >= 0) ::close(front);
    if (back >= 0) ::close(back);
  }
};

UdpDelayProxy::UdpDelayProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpDelayProxy::~UdpDelayProxy() = default;
uint16_t UdpDelayProxy::port() const { return impl_->port; }

p2p::Result<std::unique_ptr<UdpDelayProxy>> UdpDelayProxy::start(uint16_t targetPort, std::chrono::microseconds oneWay,
                                                                 size_t maxQueued) {
  auto impl = std::make_unique<Impl>();
  impl->oneWay = oneWay;
  impl->maxQueued = maxQueued;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  impl->front = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  impl->back = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (impl->front < 0 || impl->back < 0 || ::bind(impl->front, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return p2p::fail(std::string("udp delay proxy: ") + std::strerror(errno));
  // The bind left the port at 0, so the kernel chose one; it is read back here for port().
  socklen_t len = sizeof a;
  ::getsockname(impl->front, reinterpret_cast<sockaddr*>(&a), &len);
  impl->port = ntohs(a.sin_port);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(targetPort);
  // Connecting lets run use plain send and makes the kernel deliver only the target's datagrams on
  // this socket.
  if (::connect(impl->back, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    return p2p::fail(std::string("udp delay proxy: ") + std::strerror(errno));
  // Moving the unique_ptr below leaves the Impl at the same address, so the thread's pointer stays
  // valid.
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<UdpDelayProxy>(new UdpDelayProxy(std::move(impl)));
}

}  // namespace qiv::e2e
