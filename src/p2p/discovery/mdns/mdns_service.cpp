/*
 * Announces this host's records over multicast, answers queries for them and passes the peers it
 * hears of to a receiver. start builds the records and names, opens a socket per address family,
 * joins the interfaces and spawns the receiving, querying and rescanning coroutines. A datagram
 * goes from receiveOne to handle and ends as posted peers, a multicast answer or a unicast reply.
 * The coroutines share the interfaces, record set and sockets without a lock, so handlers and
 * outside calls must not overlap. close sends goodbyes first, then makes every loop end at its
 * next wake-up.
 */
#include "p2p/discovery/mdns/mdns_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/base/stream.h"
#include "p2p/discovery/mdns/browser.h"
#include "p2p/discovery/mdns/link_interfaces.h"
#include "p2p/discovery/mdns/record_set.h"
#include "p2p/discovery/mdns/responder.h"
#include "p2p/host/basic/host.h"
#include "p2p/host/basic/interface_addrs.h"

namespace p2p::mdns {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Both groups are in network byte order, so they are copied into the address structures without
// htonl.
constexpr uint8_t kGroup4[4] = {224, 0, 0, 251};
constexpr uint8_t kGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
// The same records go out on one link at most once a second (RFC 6762,
// section 6); what we remember for that is trimmed to this many entries.
constexpr auto kMulticastSpacing = std::chrono::seconds(1);
constexpr size_t kMaxSpacingEntries = 256;
// Packets read in one wake-up before other work gets a turn.
constexpr int kMaxReadsPerWake = 32;

Error errnoError(std::string_view what) { return Error("mdns: " + std::string(what) + ": " + std::strerror(errno)); }

// Owns one descriptor and closes it on every early return. A copy would close the same descriptor
// twice, so hand it on with release, which leaves -1 behind.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// A socket on the mDNS port, shared with other responders on the machine:
// avahi sets SO_REUSEADDR, others SO_REUSEPORT; with both set we coexist
// with either, and each socket bound to the port gets every multicast
// datagram.
Result<int> openSocket(bool v6, uint16_t port) {
  Fd s{::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return errnoError(v6 ? "IPv6 socket" : "IPv4 socket");
  int one = 1, ttl = 255;
  auto set = [&](int level, int opt, int v) { return ::setsockopt(s.fd, level, opt, &v, sizeof v) == 0; };
  if (!set(SOL_SOCKET, SO_REUSEADDR, one) || !set(SOL_SOCKET, SO_REUSEPORT, one)) return errnoError("port sharing");
  if (v6) {
    // Must come before bind: it keeps [::] from covering IPv4 as well, which has its own socket on
    // the same port.
    if (!set(IPPROTO_IPV6, IPV6_V6ONLY, one)) return errnoError("IPV6_V6ONLY");
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return errnoError("bind [::]:" + std::to_string(port));
    // Hop limit 255 lets receivers tell link-local senders (RFC 6762,
    // section 11).
    if (!set(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl) || !set(IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl) ||
        !set(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, one) || !set(IPPROTO_IPV6, IPV6_RECVPKTINFO, one))
      return errnoError("IPv6 options");
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return errnoError("bind 0.0.0.0:" + std::to_string(port));
    if (!set(IPPROTO_IP, IP_MULTICAST_TTL, ttl) || !set(IPPROTO_IP, IP_TTL, ttl) ||
        !set(IPPROTO_IP, IP_MULTICAST_LOOP, one) || !set(IPPROTO_IP, IP_PKTINFO, one))
      return errnoError("IPv4 options");
  }
  // From here the caller owns the descriptor and has to close it or give it to something that
  // will.
  return s.release();
}

bool joinGroup(int fd, bool v6, unsigned index) {
  int rc;
  if (v6) {
    ipv6_mreq m{};
    std::memcpy(&m.ipv6mr_multiaddr, kGroup6, 16);
    m.ipv6mr_interface = index;
    rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
  } else {
    ip_mreqn m{};
    std::memcpy(&m.imr_multiaddr, kGroup4, 4);
    m.imr_ifindex = int(index);
    rc = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  // EADDRINUSE means this socket is already a member on that interface. It counts as success
  // because every rescan joins all interfaces again.
  return rc == 0 || errno == EADDRINUSE;
}

struct Received {
  size_t size = 0;
  unsigned index = 0;
  Bytes source;  // 4 or 16 bytes
  uint16_t port = 0;
  // Kept whole, not just as address and port, so that a unicast reply can go back to exactly this
  // address, including the scope an IPv6 link-local sender needs.
  sockaddr_storage from{};
  socklen_t fromLen = 0;
};

// One datagram, if there is one; truncated datagrams are read and dropped.
std::optional<Received> receiveOne(int fd, std::span<uint8_t> buf, bool& again) {
  Received r;
  iovec iov{buf.data(), buf.size()};
  // The CMSG macros read headers in place, so the buffer needs the alignment of cmsghdr; the
  // payloads are copied out with memcpy instead.
  alignas(cmsghdr) char control[128];
  msghdr msg{};
  msg.msg_name = &r.from;
  msg.msg_namelen = sizeof r.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    // `again` tells the two empty results apart: false means nothing could be read and the caller
    // should wait, true means a datagram was consumed but dropped and the next may be read.
    again = false;
    return std::nullopt;
  }
  again = true;
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return std::nullopt;
  r.size = size_t(n);
  r.fromLen = msg.msg_namelen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      r.index = unsigned(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      r.index = info.ipi6_ifindex;
    }
  }
  if (r.from.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&r.from);
    auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
    r.source.assign(b, b + 4);
    r.port = ntohs(a->sin_port);
  } else if (r.from.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&r.from);
    auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
    r.source.assign(b, b + 16);
    r.port = ntohs(a->sin6_port);
  } else {
    return std::nullopt;
  }
  // Without an arrival interface the on-link check cannot be made, so the datagram is dropped.
  if (r.index == 0) return std::nullopt;
  return r;
}

}  // namespace

// Lives in a shared_ptr because each loop and each posted delivery holds a reference to it, which
// keeps it alive after the Service is gone until they finish.
struct Service::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor e, host::Host& h, ServiceOptions o)
      : ex(e), host(h), opts(std::move(o)), queryTimer(e), rescanTimer(e) {}

  asio::any_io_executor ex;
  // Held by reference and read on every rescan, so the host must live at least until close.
  host::Host& host;
  ServiceOptions opts;
  InstanceNames names;
  Name ownInstance;
  std::string instance;
  PeerId self;
  RecordSet set;
  // Indexed by the bool v6. An empty slot means the family is unavailable, and code that sends or
  // joins tests for that.
  std::optional<udp::socket> sockets[2];  // IPv4, IPv6
  std::vector<LinkInterface> interfaces;  // joined on at least one family
  asio::steady_timer queryTimer, rescanTimer;
  bool started = false, closed = false;
  size_t pendingDeliveries = 0;
  // When each (interface, family, packet) last went out by multicast.
  std::map<std::tuple<unsigned, bool, size_t>, Clock::time_point> lastMulticast;

  std::vector<Multiaddr> interfaceListenAddrs() const { return host::expandListenAddrs(host.listenAddrs()); }

  const LinkInterface* interfaceAt(unsigned index) const {
    for (const auto& i : interfaces)
      if (i.index == index) return &i;
    return nullptr;
  }

  // Joins the group on interfaces not joined yet; returns those that are
  // new, so they can be told about us.
  std::vector<unsigned> joinInterfaces() {
    std::vector<unsigned> fresh;
    auto now = multicastInterfaces();
    std::vector<LinkInterface> kept;
    for (auto& i : now) {
      bool joined = false;
      for (bool v6 : {false, true})
        if (sockets[v6] && i.has(v6) && joinGroup(sockets[v6]->native_handle(), v6, i.index)) joined = true;
      if (!joined) continue;
      // Compared with the previous list, which is replaced only after the loop. An interface that
      // went away and came back is therefore fresh again.
      if (!interfaceAt(i.index)) fresh.push_back(i.index);
      kept.push_back(std::move(i));
    }
    // Invalidates pointers from interfaceAt, so none may be held across a co_await.
    interfaces = std::move(kept);
    return fresh;
  }

  void sendMulticast(const LinkInterface& i, const std::vector<Bytes>& packets, bool spaced) {
    auto now = Clock::now();
    for (bool v6 : {false, true}) {
      if (!sockets[v6] || !i.has(v6)) continue;
      int fd = sockets[v6]->native_handle();
      for (const auto& p : packets) {
        if (spaced) {
          // The TTL is part of the packet, so the same records with another TTL normally get
          // another key. A repeat 0.4 s after the first is skipped, one a full second after is
          // sent.
          auto key = std::make_tuple(i.index, v6, std::hash<std::string_view>{}(asText(p)));
          auto it = lastMulticast.find(key);
          if (it != lastMulticast.end() && now - it->second < kMulticastSpacing) continue;
          if (lastMulticast.size() >= kMaxSpacingEntries) std::erase_if(lastMulticast, [&](const auto& e) {
              return now - e.second >= kMulticastSpacing;
            });
          // If all entries are younger than a second, trimming frees nothing. The packet is then
          // not sent, which keeps the map within its limit.
          if (lastMulticast.size() >= kMaxSpacingEntries) continue;
          lastMulticast[key] = now;
        }
        if (v6) {
          // One socket serves all interfaces, and the previous send may have selected another one,
          // so the outgoing interface is set before each packet.
          int index = int(i.index);
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
          sockaddr_in6 to{};
          to.sin6_family = AF_INET6;
          to.sin6_port = htons(opts.port);
          std::memcpy(&to.sin6_addr, kGroup6, 16);
          to.sin6_scope_id = i.index;
          (void)::sendto(fd, p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
          ip_mreqn m{};
          m.imr_ifindex = int(i.index);
          ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(opts.port);
          std::memcpy(&to.sin_addr, kGroup4, 4);
          (void)::sendto(fd, p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
      }
    }
  }

  void announce(const LinkInterface& i, uint32_t ttl = kRecordTtl) {
    // Goodbyes (ttl 0) skip the spacing: close sends them once, and a full spacing table would
    // otherwise swallow them.
    sendMulticast(i, announcement(names, set, ttl), ttl != 0);
  }

  void deliver(PeerInfo peer) {
    if (pendingDeliveries >= kMaxPendingDeliveries || !opts.receiver) return;
    ++pendingDeliveries;
    // Posted rather than called directly, so the receiver never runs inside handle and may call
    // close without pulling the sockets from under it. The counter bounds what a burst of
    // responses can queue.
    asio::post(ex, [self = shared_from_this(), peer = std::move(peer)]() mutable {
      --self->pendingDeliveries;
      // close may have run between the post and this point; no peer is reported after it.
      if (!self->closed) self->opts.receiver(std::move(peer));
    });
  }

  void handle(bool v6, const Received& r, BytesView packet) {
    const LinkInterface* iface = interfaceAt(r.index);
    if (!iface || !onLocalLink(*iface, r.source)) return;
    auto msg = decode(packet);
    if (!msg) return;
    if (msg->isResponse()) {
      for (auto& peer : announcedPeers(*msg, names.service, self, ownInstance)) deliver(std::move(peer));
      return;
    }
    // A querier on another port is a one-shot resolver that wants a
    // unicast answer (RFC 6762, section 6.7).
    const bool legacy = r.port != opts.port;
    auto packets = answer(*msg, names, set, legacy);
    if (packets.empty()) return;
    if (!legacy) {
      // Spaced, so several queriers asking the same thing within a second share one multicast
      // answer.
      sendMulticast(*iface, packets, true);
      return;
    }
    int fd = sockets[v6]->native_handle();
    for (const auto& p : packets)
      (void)::sendto(fd, p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&r.from), r.fromLen);
  }

  Task<void> receiveLoop(bool v6) {
    auto keep = shared_from_this();
    std::vector<uint8_t> buf(kMaxPacket);
    while (!closed && sockets[v6]) {
      // Only waits for readiness; receiveOne does the reading, because it needs the control data
      // that names the arrival interface.
      auto [ec] = co_await sockets[v6]->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec || closed) co_return;
      for (int n = 0; n < kMaxReadsPerWake && !closed; ++n) {
        bool again = false;
        auto r = receiveOne(sockets[v6]->native_handle(), buf, again);
        if (!again) break;
        // handle does not suspend, so the view into buf stays valid until it returns and the next
        // read can reuse the buffer.
        if (r) handle(v6, *r, BytesView(buf.data(), r->size));
      }
    }
  }

  // Announces twice, a second apart (RFC 6762, section 8.3), and queries
  // at doubling intervals.
  Task<void> queryLoop() {
    auto keep = shared_from_this();
    const Bytes query = serviceQuery(names.service);
    auto interval = opts.firstQueryInterval;
    for (int round = 0; !closed; ++round) {
      // No co_await inside this loop: a rescan running in between would replace the vector being
      // walked.
      for (const auto& i : interfaces) {
        // Rounds 0 and 1 are firstQueryInterval apart. If that were under kMulticastSpacing,
        // sendMulticast would drop an unchanged second announcement.
        if (round < 2) announce(i);
        sendMulticast(i, {query}, false);
      }
      queryTimer.expires_after(interval);
      auto [ec] = co_await queryTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || closed) co_return;
      // With a first interval of 1 s and a longest of 60 s, the waits would be 1, 2, 4, 8, 16, 32
      // and then 60 s each time.
      interval = std::min(interval * 2, opts.longestQueryInterval);
    }
  }

  // Interfaces that come up are joined, told about us and asked; a change
  // of our addresses is announced everywhere.
  Task<void> rescanLoop() {
    auto keep = shared_from_this();
    for (;;) {
      rescanTimer.expires_after(opts.rescanInterval);
      auto [ec] = co_await rescanTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || closed) co_return;
      auto fresh = joinInterfaces();
      bool changed = false;
      // If rebuilding fails, the old set stays in use and is tried again at the next rescan.
      if (auto rebuilt = buildRecordSet(self, interfaceListenAddrs()); rebuilt && *rebuilt != set) {
        set = std::move(*rebuilt);
        changed = true;
      }
      for (const auto& i : interfaces) {
        bool isFresh = std::find(fresh.begin(), fresh.end(), i.index) != fresh.end();
        if (changed || isFresh) announce(i);
        // Peers already on a new link are asked at once, not at the next
        // (up to a minute away) query.
        if (isFresh) sendMulticast(i, {serviceQuery(names.service)}, false);
      }
    }
  }

  Status start() {
    if (started || closed) return fail("mdns: service already started or closed");
    self = host.id();
    auto built = buildRecordSet(self, interfaceListenAddrs());
    if (!built) return built.error();
    set = std::move(*built);
    instance = opts.instanceName;
    if (instance.empty()) {
      std::random_device rd;
      std::mt19937_64 rng((uint64_t(rd()) << 32) ^ rd());
      instance = randomInstanceName(rng);
    }
    names = InstanceNames::make(opts.serviceName + ".local", instance);
    ownInstance = names.instance;
    std::optional<Error> firstError;
    // One family is enough: if the IPv6 socket cannot be opened, its slot stays empty and the
    // service runs on IPv4 alone.
    for (bool v6 : {false, true}) {
      auto fd = openSocket(v6, opts.port);
      if (!fd) {
        if (!firstError) firstError = fd.error();
        continue;
      }
      sockets[v6].emplace(ex);
      boost::system::error_code ec;
      // On success the asio socket owns the descriptor; on failure it is still ours, hence the
      // explicit close below.
      sockets[v6]->assign(v6 ? udp::v6() : udp::v4(), *fd, ec);
      if (ec) {
        ::close(*fd);
        sockets[v6].reset();
      }
    }
    if (!sockets[0] && !sockets[1]) return *firstError;
    // With no interface that can multicast yet (loopback alone, a link
    // still coming up) the service waits for one: the rescan joins it.
    joinInterfaces();
    // Set after the last error return, so a failed start can be tried again, and close sends
    // goodbyes only for a service that ran.
    started = true;
    for (bool v6 : {false, true})
      if (sockets[v6]) asio::co_spawn(ex, receiveLoop(v6), asio::detached);
    asio::co_spawn(ex, queryLoop(), asio::detached);
    asio::co_spawn(ex, rescanLoop(), asio::detached);
    return {};
  }

  void closeSockets() {
    for (auto& s : sockets) {
      if (!s) continue;
      boost::system::error_code ignored;
      // Closes but does not empty the slot, because a receive loop still waiting on the socket
      // refers to it until it resumes.
      s->close(ignored);
    }
  }

  void close() {
    if (closed) return;
    // Goodbyes need open sockets, so they go out before anything is shut down.
    if (started)
      for (const auto& i : interfaces) announce(i, 0);
    // Set before the timers are cancelled: a wait that had already completed resumes without an
    // error, and only this flag stops its loop.
    closed = true;
    queryTimer.cancel();
    rescanTimer.cancel();
    closeSockets();
  }
};

std::shared_ptr<Service> Service::create(asio::any_io_executor ex, host::Host& host, ServiceOptions options) {
  return std::shared_ptr<Service>(new Service(std::make_shared<Impl>(ex, host, std::move(options))));
}

// The loops hold Impl, not Service, so without this close they would keep running after the last
// user let go. Closing twice does nothing.
Service::~Service() { impl_->close(); }

Status Service::start() { return impl_->start(); }

void Service::close() { impl_->close(); }

// Empty until start has chosen a name, unless the service never gets that far. The reference is
// valid only as long as the Service.
const std::string& Service::instanceName() const { return impl_->instance; }

}  // namespace p2p::mdns
