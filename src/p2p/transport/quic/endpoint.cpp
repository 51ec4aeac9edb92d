#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "p2p/transport/quic/quic_conn.h"

namespace p2p::quic {
namespace asio = boost::asio;

namespace {

// A version negotiation answer only to datagrams of at least this size, so
// the answer never amplifies a spoofed sender's traffic.
constexpr size_t kMinInitialDatagram = 1200;
// Kernel socket buffers: a burst of a full congestion window must fit.
constexpr int kSocketBuffer = 4 << 20;

Error closedError() { return Error("quic.closed", "quic: endpoint closed"); }

}  // namespace

bool canDial(const Multiaddr& addr) {
  auto parts = addr.components();
  if (parts.size() < 3) return false;
  if (parts[0].code() != proto::IP4 && parts[0].code() != proto::IP6) return false;
  if (parts[1].code() != proto::UDP || parts[2].code() != proto::QUIC_V1) return false;
  return parts.size() == 3 || (parts.size() == 4 && parts[3].code() == proto::P2P);
}

bool isListenAddr(const Multiaddr& addr) { return canDial(addr) && addr.components().size() == 3; }

Status Endpoint::Impl::open(const Multiaddr& bindAddr) {
  if (!isListenAddr(bindAddr)) return fail("quic: not a QUIC v1 address: " + bindAddr.toString());
  auto where = udpAddressOf(bindAddr);
  if (!where) return where.error();
  boost::system::error_code ec;
  auto proto = where->isV6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
  socket.open(proto, ec);
  if (ec) return fail("quic: socket: " + ec.message());
  // No address reuse: dials leave from this very socket, so nothing else
  // needs the port, and on UDP reuse would let a second endpoint bind it
  // and take part of this one's datagrams.
  if (where->isV6()) socket.set_option(asio::ip::v6_only(true), ec);
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  if (::bind(socket.native_handle(), where->raw(), where->length) != 0)
    return fail("quic: listen " + bindAddr.toString() + ": " + std::strerror(errno));
  socket.non_blocking(true, ec);
  // Receive coalesced datagrams (split again below): far fewer system
  // calls on a busy path. Kernels without it just deliver them one by one.
  int on = 1;
  (void)::setsockopt(socket.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  local.length = sizeof(local.storage);
  if (::getsockname(socket.native_handle(), local.raw(), &local.length) != 0)
    return fail(std::string("quic: getsockname: ") + std::strerror(errno));
  addr = quicMultiaddrOf(local);
  return Status{};
}

void Endpoint::Impl::startReceiving() {
  if (receiving || isClosed) return;
  receiving = true;
  socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    self->receiving = false;
    if (ec || self->isClosed) return;
    self->receiveReady();
  });
}

void Endpoint::Impl::receiveReady() {
  if (!handlePending()) return yieldToReaders();
  for (size_t i = 0; i < kReceiveBatch && !isClosed; ++i) {
    UdpAddress from;
    iovec iov{receiveBuf.data(), receiveBuf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = from.raw();
    msg.msg_namelen = sizeof(from.storage);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    auto n = ::recvmsg(socket.native_handle(), &msg, 0);
    if (n < 0) break;  // EAGAIN, or an ICMP error reported on the socket
    from.length = msg.msg_namelen;
    size_t segment = size_t(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = size_t(size);
      }
    }
    pending = {0, size_t(n), segment, from};
    if (!handlePending()) return yieldToReaders();
  }
  // Our answers go out after the batch (each connection posted a flush).
  startReceiving();
}

bool Endpoint::Impl::handlePending() {
  readerFull = false;
  while (pending.at < pending.end && !isClosed) {
    size_t k = std::min(pending.segment, pending.end - pending.at);
    BytesView datagram(receiveBuf.data() + pending.at, k);
    pending.at += k;
    handleDatagram(datagram, pending.from);
    if (readerFull) return false;
  }
  pending = {};
  return true;
}

void Endpoint::Impl::yieldToReaders() {
  // The reader's wake-up is queued already; this comes after it.
  receiving = true;
  asio::post(ex, [self = shared_from_this()] {
    self->receiving = false;
    if (!self->isClosed) self->receiveReady();
  });
}

void Endpoint::Impl::handleDatagram(BytesView data, const UdpAddress& from) {
  // Anyone may send an empty datagram, and ngtcp2's decoder asserts on one.
  if (data.empty()) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    return answerUnknownVersion(data, from, BytesView(vc.dcid, vc.dcidlen), BytesView(vc.scid, vc.scidlen));
  }
  if (rv != 0) return;  // not QUIC, or not for us
  auto it = byCid.find(cidKey(BytesView(vc.dcid, vc.dcidlen)));
  if (it != byCid.end()) {
    auto c = it->second;  // the connection may end while it handles this
    return c->receive(data, from);
  }
  if (vc.version != 0) acceptInitial(data, from);  // long header, unknown ID: maybe a new client
}

void Endpoint::Impl::acceptInitial(BytesView data, const UdpAddress& from) {
  if (!options.acceptInbound || isClosed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (hd.version != NGTCP2_PROTO_VER_V1) return;
  // Over a limit, the client hears nothing and gives up; answering would
  // cost as much as the handshake the limit saves.
  if (conns.size() >= options.maxConnections || inboundHandshakes >= options.maxHandshakes) return;
  auto c = QuicConn::makeServer(shared_from_this(), from, hd);
  if (!c) return;
  conns.insert(*c);
  ++inboundHandshakes;
  (*c)->receive(data, from);
}

void Endpoint::Impl::answerUnknownVersion(BytesView data, const UdpAddress& from, BytesView dcid, BytesView scid) {
  if (!options.acceptInbound || data.size() < kMinInitialDatagram) return;
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused = 0;
  randomBytes(&unused, 1);
  versionNegotiationBuf.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  // The answer swaps the IDs: it goes back to the sender's source ID.
  auto n = ngtcp2_pkt_write_version_negotiation(versionNegotiationBuf.data(), versionNegotiationBuf.size(), unused,
                                                scid.data(), scid.size(), dcid.data(), dcid.size(), versions, 1);
  if (n > 0) (void)send(BytesView(versionNegotiationBuf).first(size_t(n)), from);
}

Endpoint::Impl::SendResult Endpoint::Impl::send(BytesView datagram, const UdpAddress& to) {
  if (isClosed) return SendResult::Failed;
  if (options.dropOutgoing && options.dropOutgoing(datagram)) return SendResult::Sent;
  for (;;) {
    auto n = ::sendto(socket.native_handle(), datagram.data(), datagram.size(), 0, to.raw(), to.length);
    if (n >= 0) return SendResult::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::Full;
    return SendResult::Failed;
  }
}

Endpoint::Impl::SendResult Endpoint::Impl::sendBatch(BytesView datagrams, size_t segment, const UdpAddress& to) {
  if (datagrams.size() <= segment || !gsoWorks || options.dropOutgoing) {
    // One by one (the test hook judges each datagram on its own).
    for (size_t at = 0; at < datagrams.size(); at += segment) {
      auto r = send(datagrams.subspan(at, std::min(segment, datagrams.size() - at)), to);
      if (r == SendResult::Full && at > 0) return SendResult::Sent;  // the rest counts as lost
      if (r != SendResult::Sent) return r;
    }
    return SendResult::Sent;
  }
  if (isClosed) return SendResult::Failed;
  iovec iov{const_cast<uint8_t*>(datagrams.data()), datagrams.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.raw());
  msg.msg_namelen = to.length;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t size = uint16_t(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  for (;;) {
    auto n = ::sendmsg(socket.native_handle(), &msg, 0);
    if (n >= 0) return SendResult::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::Full;
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
      // No segmentation offload on this path: never again on this socket.
      gsoWorks = false;
      return sendBatch(datagrams, segment, to);
    }
    return SendResult::Failed;
  }
}

void Endpoint::Impl::waitToSend(const std::shared_ptr<QuicConn>& c) {
  waitingToSend.push_back(c);
  if (writeWaitArmed || isClosed) return;
  writeWaitArmed = true;
  socket.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
    self->writeWaitArmed = false;
    if (ec || self->isClosed) return;
    auto waiting = std::move(self->waitingToSend);
    self->waitingToSend.clear();
    for (auto& w : waiting)
      if (auto conn = w.lock()) conn->resumeSending();
  });
}

Result<std::shared_ptr<TlsCredentials>> Endpoint::Impl::currentCredentials() {
  std::shared_ptr<const tls::TlsCertificate> cert = options.certificateOverride;
  if (!cert) {
    auto current = options.certificate->current();
    if (!current) return current.error();
    cert = *current;
  }
  if (credentials && &credentials->certificate() == cert.get()) return credentials;
  auto fresh = TlsCredentials::make(cert);
  if (!fresh) return fresh.error();
  credentials = *fresh;
  return credentials;
}

void Endpoint::Impl::registerCid(BytesView cid, const std::shared_ptr<QuicConn>& c) { byCid[cidKey(cid)] = c; }

void Endpoint::Impl::unregisterCid(BytesView cid) { byCid.erase(cidKey(cid)); }

void Endpoint::Impl::handshakeConfirmed(const std::shared_ptr<QuicConn>& c) {
  if (inboundHandshakes) --inboundHandshakes;
  if (acceptQueue.size() >= options.maxAcceptBacklog) {
    c->closeWith(kConnectionClosedCode, Error(kLimitId, "quic: too many connections waiting to be accepted"));
    return;
  }
  acceptQueue.push_back(c);
  acceptable.notify();
}

void Endpoint::Impl::connectionEnded(QuicConn& c) {
  // One waiting to be accepted stays queued: its handshake completed at
  // both ends, so its dialer counts it as made, and a dialer that closes
  // it at once (AutoNAT's dial-back) may well close it before we accept.
  // It is handed out ended, as a TCP accept hands out a socket that was
  // shut already.
  if (c.inbound() && !c.handshakeConfirmed() && inboundHandshakes) --inboundHandshakes;
}

void Endpoint::Impl::forget(const std::shared_ptr<QuicConn>& c) { conns.erase(c); }

void Endpoint::Impl::closeAll() {
  auto all = conns;
  for (auto& c : all) c->close();
}

// --- Endpoint ---

Endpoint::Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() { close(); }

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor ex, const Multiaddr& addr,
                                                 EndpointOptions options) {
  if (!options.identity.valid()) return fail("quic: an endpoint needs an identity key");
  if (!options.certificate) options.certificate = std::make_shared<tls::HostCertificate>(options.identity);
  auto impl = std::make_shared<Impl>(ex, std::move(options));
  if (auto st = impl->open(addr); !st) return st.error();
  if (auto creds = impl->currentCredentials(); !creds) return creds.error();
  impl->startReceiving();
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

const Multiaddr& Endpoint::addr() const { return impl_->addr; }

Task<Result<std::shared_ptr<Connection>>> Endpoint::dial(Context ctx, const Multiaddr& addr, PeerId expected) {
  auto impl = impl_;
  if (impl->isClosed) co_return closedError();
  if (!canDial(addr)) co_return fail("quic: cannot dial " + addr.toString());
  if (expected.empty()) co_return fail("quic: a dial needs the peer's ID");
  auto remote = udpAddressOf(addr);
  if (!remote) co_return remote.error();
  if (remote->isV6() != impl->local.isV6())
    co_return fail("quic: cannot dial " + addr.toString() + " from " + impl->addr.toString());
  if (impl->conns.size() >= impl->options.maxConnections)
    co_return Error(kLimitId, "quic: too many connections");
  auto c = QuicConn::makeClient(impl, *remote, expected);
  if (!c) co_return c.error();
  auto conn = *c;
  impl->conns.insert(conn);
  conn->flush();
  auto st = co_await conn->waitHandshake(ctx);
  if (!st) {
    conn->close();
    co_return st.error();
  }
  co_return std::shared_ptr<Connection>(conn);
}

Task<Result<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto impl = impl_;
  for (;;) {
    if (!impl->acceptQueue.empty()) {
      auto c = impl->acceptQueue.front();
      impl->acceptQueue.pop_front();
      co_return std::shared_ptr<Connection>(c);
    }
    if (impl->isClosed) co_return closedError();
    co_await impl->acceptable.wait();
  }
}

void Endpoint::close() {
  auto& i = *impl_;
  if (i.isClosed) return;
  i.closeAll();
  // With the socket gone there is no closing period to wait for; retiring
  // now also breaks the connection <-> endpoint ownership cycle even if the
  // event loop never runs again.
  auto all = i.conns;
  for (auto& c : all) c->retire();
  i.conns.clear();
  i.byCid.clear();
  i.isClosed = true;
  boost::system::error_code ec;
  i.socket.close(ec);
  i.acceptQueue.clear();
  i.acceptable.notify();
}

bool Endpoint::closed() const { return impl_->isClosed; }

bool Endpoint::listening() const { return impl_->options.acceptInbound; }

size_t Endpoint::connectionCount() const { return impl_->conns.size(); }

bool Endpoint::sendUnconnected(BytesView datagram, const Multiaddr& to) {
  auto where = udpAddressOf(to);
  if (!where || where->isV6() != impl_->local.isV6()) return false;
  return impl_->send(datagram, *where) == Impl::SendResult::Sent;
}

void Endpoint::receiveDatagram(BytesView datagram, const Multiaddr& from) {
  auto where = udpAddressOf(from);
  if (!where || impl_->isClosed) return;
  impl_->handleDatagram(datagram, *where);
}

}  // namespace p2p::quic
