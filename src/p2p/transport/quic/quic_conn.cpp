#include "p2p/transport/quic/quic_conn.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include <boost/asio/post.hpp>

#include "p2p/base/context_await.h"
#include "p2p/transport/quic/quic_stream.h"

namespace p2p::quic {
namespace asio = boost::asio;

namespace {

// One flush sends at most this many datagrams before letting other work
// run; it posts itself to go on.
constexpr size_t kMaxPacketsPerFlush = 256;
// Datagrams handed to the kernel in one call (segmentation offload).
constexpr size_t kMaxBatch = 32;
// Stream data vectors handed to ngtcp2 per packet.
constexpr size_t kMaxVecs = 16;
// Readers' buffers from this size on are filled before the endpoint reads
// on (Endpoint::Impl::pending).
constexpr size_t kDirectReadMin = 16 * 1024;
// Bytes a GSO send may carry in all (one IP packet's worth of segments).
constexpr size_t kMaxGsoBytes = 65000;
// The largest UDP payload over loopback (64 KiB MTU, IPv6 and UDP headers),
// and the sizes a probe tries on the way down to the Ethernet size that
// ngtcp2 itself would use.
constexpr size_t kLoopbackMaxPayload = 65536 - 40 - 8;
constexpr size_t kProbeSizes[] = {kLoopbackMaxPayload, 16384, 8952, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE};
// A probe's packet around its DATAGRAM frame's padding: short header with
// the longest connection ID and packet number, AEAD tag, frame type and
// length.
constexpr size_t kProbeOverhead = 1 + 20 + 4 + 16 + 1 + 4;
// The padding of every probe (ngtcp2 may read it until the probe's fate
// is known).
constexpr uint8_t kProbePadding[kLoopbackMaxPayload] = {};
// The client's first destination connection ID.
constexpr size_t kInitialDcidLength = 18;

uint64_t nanos(Clock::duration d) { return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); }

QuicConn* of(void* userData) { return static_cast<QuicConn*>(userData); }

void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand;
  // Both ends may use the connection once their handshake completes: by
  // then each has checked the other's certificate and peer ID. A client
  // still learns only later (HANDSHAKE_DONE) that the server accepted its
  // certificate; waiting for that would cost a round trip on every dial,
  // and a server that refuses us never reads what we sent early (it cannot
  // decrypt it before our Finished, and closes instead).
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) { return of(ud)->onHandshakeConfirmed(); };
  if (!server) cb.handshake_confirmed = [](ngtcp2_conn*, void* ud) { return of(ud)->onPeerAccepted(); };
  cb.stream_open = [](ngtcp2_conn*, int64_t id, void* ud) { return of(ud)->onStreamOpen(id); };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                           void* ud, void*) { return of(ud)->onStreamData(flags, id, data, len); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    return of(ud)->onAcked(id, offset, len);
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    return of(ud)->onStreamClose(id);
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    return of(ud)->onStreamReset(id);
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    return of(ud)->onStopSending(id);
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    return of(ud)->onExtendMaxStreamData(id);
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* ud) { return of(ud)->onExtendLocalStreams(); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud) {
    return of(ud)->onNewConnectionId(cid, token, len);
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return of(ud)->onRemoveConnectionId(cid);
  };
  // DATAGRAM frames carry only packet size probes; a peer's are dropped.
  cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t*, size_t, void*) { return 0; };
  cb.ack_datagram = [](ngtcp2_conn*, uint64_t id, void* ud) { return of(ud)->onDatagramAcked(id); };
  cb.lost_datagram = [](ngtcp2_conn*, uint64_t id, void* ud) { return of(ud)->onDatagramLost(id); };
  return cb;
}

ngtcp2_cid randomCid(size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  randomBytes(cid.data, len);
  return cid;
}

Error connectionClosedError() { return Error("conn.closed", "connection closed"); }

}  // namespace

ngtcp2_tstamp timestampOf(Clock::time_point t) { return nanos(t.time_since_epoch()); }

QuicConn::QuicConn(std::shared_ptr<Endpoint::Impl> ep, ConnectionInfo info, const UdpAddress& local,
                   const UdpAddress& remote, PeerId expected)
    : ep_(std::move(ep)),
      info_(std::move(info)),
      local_(local),
      remote_(remote),
      expected_(std::move(expected)),
      sendBuf_(ep_->gatherBuf),
      timer_(ep_->ex),
      handshake_(ep_->ex),
      acceptable_(ep_->ex),
      streamCredit_(ep_->ex) {
  ref_.user_data = static_cast<TlsPeer*>(this);
}

QuicConn::~QuicConn() {
  if (conn_) ngtcp2_conn_del(conn_);
}

Result<std::shared_ptr<QuicConn>> QuicConn::makeClient(std::shared_ptr<Endpoint::Impl> ep, const UdpAddress& remote,
                                                       PeerId expected) {
  ConnectionInfo info;
  info.remotePeer = expected;
  info.direction = Direction::Outbound;
  auto c = std::make_shared<QuicConn>(ep, std::move(info), ep->local, remote, std::move(expected));
  if (auto st = c->init(randomCid(kInitialDcidLength), randomCid(kCidLength), nullptr); !st) return st.error();
  return c;
}

Result<std::shared_ptr<QuicConn>> QuicConn::makeServer(std::shared_ptr<Endpoint::Impl> ep, const UdpAddress& remote,
                                                       const ngtcp2_pkt_hd& initial) {
  ConnectionInfo info;
  info.direction = Direction::Inbound;
  auto c = std::make_shared<QuicConn>(ep, std::move(info), ep->local, remote, PeerId());
  if (auto st = c->init(initial.scid, randomCid(kCidLength), &initial); !st) return st.error();
  // The client retransmits its first packets to the ID it picked.
  c->registeredCids_.emplace_back(initial.dcid.data, initial.dcid.data + initial.dcid.datalen);
  ep->registerCid(c->registeredCids_.back(), c);
  return c;
}

Status QuicConn::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* initial) {
  const auto& o = ep_->options;
  bool server = initial != nullptr;
  auto now = Clock::now();
  info_.opened = now;
  info_.security = std::string(kSecurityName);
  info_.muxer = std::string(kMuxerName);
  info_.transport = std::string(kTransportName);
  info_.remoteAddr = quicMultiaddrOf(remote_);
  info_.localAddr = ep_->addr;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestampOf(now);
  settings.max_window = o.maxConnectionWindow;
  settings.max_stream_window = o.maxStreamWindow;
  settings.handshake_timeout = nanos(o.handshakeTimeout);
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // An acknowledgement per eight packets rather than per two: each one
  // costs both ends a packet, and losses still show within a flight.
  settings.ack_thresh = 8;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = o.streamWindow;
  params.initial_max_stream_data_bidi_remote = o.streamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = o.connectionWindow;
  params.initial_max_streams_bidi = o.maxStreams;
  params.initial_max_streams_uni = 0;  // libp2p uses bidirectional streams only
  params.max_idle_timeout = nanos(o.idleTimeout);
  params.active_connection_id_limit = 4;
  if (server) params.original_dcid = initial->dcid;
  // On its own ngtcp2 finds at most an Ethernet-sized path. Over loopback,
  // packets grow up to the interface's 64 KiB once a probe confirms the
  // size (PacketSizeProbe): far fewer packets to seal, open and track per
  // byte. Only a path that never leaves the host gets this, since ngtcp2
  // sizes the congestion window by this maximum from the start; elsewhere
  // its own discovery stays in charge.
  loopbackPath_ = remote_.isLoopback();
  if (loopbackPath_) {
    settings.max_tx_udp_payload_size = kLoopbackMaxPayload;
    settings.no_tx_udp_payload_size_shaping = 1;
    params.max_datagram_frame_size = kLoopbackMaxPayload;  // the peer may probe too
  }

  ngtcp2_path path{{const_cast<sockaddr*>(local_.raw()), local_.length},
                   {const_cast<sockaddr*>(remote_.raw()), remote_.length},
                   nullptr};
  auto cb = callbacks(server);
  int rv = server ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, initial->version, &cb, &settings, &params,
                                           nullptr, this)
                  : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                           nullptr, this);
  if (rv != 0) return fail(std::string("quic: cannot create the connection: ") + ngtcp2_strerror(rv));

  auto creds = ep_->currentCredentials();
  if (!creds) return creds.error();
  auto tls = TlsSessionHandle::make(server, *creds, &ref_);
  if (!tls) return tls.error();
  tls_ = std::move(*tls);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->get());
  if (o.keepAlive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, nanos(o.keepAlive));

  registeredCids_.emplace_back(scid.data, scid.data + scid.datalen);
  ep_->registerCid(registeredCids_.back(), self());
  if (sendBuf_.size() < Endpoint::Impl::kMaxDatagram) sendBuf_.resize(Endpoint::Impl::kMaxDatagram);
  return Status{};
}

// --- TLS ---

bool QuicConn::acceptPeerCertificates(const gnutls_datum_t* chain, unsigned count) {
  if (count != 1) {
    authError_ = Error(kHandshakeFailedId, "quic: expected one certificate from the peer, got " + std::to_string(count));
    return false;
  }
  int64_t now = ep_->options.clock ? ep_->options.clock() : tls::currentUnixTime();
  BytesView der(chain[0].data, chain[0].size);
  tls::VerifiedCertificates& memory = *ep_->options.verified;
  auto digest = crypto::sha256(der);
  auto known = memory.find(digest, now);
  if (!known) {
    auto checked = tls::verifyCertificate(der, now);
    if (!checked) {
      authError_ = Error(kHandshakeFailedId, "quic: " + checked.error().message);
      return false;
    }
    if (auto window = validityOf(der)) memory.remember(digest, *checked, now, window->first, window->second);
    PeerId peer = checked->peerId();
    known = tls::VerifiedCertificates::Verified{std::move(*checked), std::move(peer)};
  }
  PeerId id = std::move(known->peer);
  if (!expected_.empty() && id != expected_) {
    authError_ = Error(kPeerIdMismatchId, "quic: peer id mismatch: expected " + expected_.toBase58() +
                                              ", but remote key matches " + id.toBase58());
    return false;
  }
  info_.remotePeer = id;
  return true;
}

// --- driving ---

void QuicConn::receive(BytesView datagram, const UdpAddress& from) {
  if (ended_) {
    // Closing period: a peer that did not get our CONNECTION_CLOSE gets it
    // again, for its 1st, 2nd, 4th, 8th... packet. Answering every packet
    // would let two ends that closed at once bounce their CONNECTION_CLOSE
    // packets to each other for the whole period.
    ++closingReceived_;
    bool powerOfTwo = (closingReceived_ & (closingReceived_ - 1)) == 0;
    if (!retired_ && !closePacket_.empty() && powerOfTwo) sendPacket(closePacket_.data(), closePacket_.size());
    return;
  }
  ngtcp2_path path{{const_cast<sockaddr*>(local_.raw()), local_.length},
                   {const_cast<sockaddr*>(from.raw()), from.length},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), timestampOf(Clock::now()));
  if (rv != 0) return onReadError(rv);
  scheduleFlush();
}

void QuicConn::onReadError(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_DRAINING:
      return end(remoteCloseError());
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DROP_CONN:
      return end(Error("quic: connection dropped"));
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      sendConnectionClose(ccerr);
      return end(authError_.value_or(Error(kHandshakeFailedId, "quic: TLS handshake failed")));
    }
    default: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      sendConnectionClose(ccerr);
      return end(Error(std::string("quic: ") + ngtcp2_strerror(rv)));
    }
  }
}

Error QuicConn::remoteCloseError() const {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (!confirmed_ || !peerAccepted_) {
    std::string what = "quic: the peer refused the handshake (error " + std::to_string(ccerr.error_code) + ")";
    if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff)
      what = "quic: the peer refused the handshake (TLS alert " + std::to_string(ccerr.error_code - 0x100) + ")";
    return Error(kHandshakeFailedId, what + (reason.empty() ? "" : ": " + reason));
  }
  return Error("conn.closed", "connection closed by the peer" + (reason.empty() ? "" : ": " + reason));
}

void QuicConn::scheduleFlush() {
  if (flushScheduled_ || ended_) return;
  flushScheduled_ = true;
  asio::post(ep_->ex, [w = std::weak_ptr<QuicConn>(self())] {
    if (auto c = w.lock()) {
      c->flushScheduled_ = false;
      c->flush();
    }
  });
}

bool QuicConn::sendPacket(const uint8_t* data, size_t len) {
  switch (ep_->send(BytesView(data, len), remote_)) {
    case Endpoint::Impl::SendResult::Sent:
    case Endpoint::Impl::SendResult::Failed:  // lost, as far as QUIC can tell
      return true;
    case Endpoint::Impl::SendResult::Full:
      return false;
  }
  return true;
}

bool QuicConn::sendGathered() {
  if (gathered_ == 0) return true;
  auto r = ep_->sendBatch(BytesView(sendBuf_).first(gathered_), segment_, remote_);
  if (r == Endpoint::Impl::SendResult::Full) {
    stalledPacket_.assign(sendBuf_.begin(), sendBuf_.begin() + std::ptrdiff_t(gathered_));
    stalledSegment_ = segment_;
    stalled_ = true;
  }
  gathered_ = gatheredCount_ = 0;
  return !stalled_;
}

void QuicConn::resumeSending() {
  if (!stalled_) return;
  auto r = ep_->sendBatch(stalledPacket_, stalledSegment_, remote_);
  if (r == Endpoint::Impl::SendResult::Full) return ep_->waitToSend(self());
  stalled_ = false;
  flush();
}

void QuicConn::flush() {
  if (ended_ || stalled_) return;
  auto ts = timestampOf(Clock::now());
  gathered_ = gatheredCount_ = 0;
  probePacketSize(ts);
  if (ended_) return;
  size_t maxPayload = packetSize();
  size_t packets = 0;
  ngtcp2_vec vecs[kMaxVecs];
  for (;;) {
    StreamState* s = nullptr;
    while (!sendQueue_.empty()) {
      s = find(sendQueue_.front());
      if (s && s->hasUnsent() && !s->writeStopped && !s->reset) break;
      if (s) s->inSendQueue = false;
      sendQueue_.pop_front();
      s = nullptr;
    }
    int64_t sid = -1;
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (s) {
      sid = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      uint64_t base = s->chunksBase;
      for (auto& chunk : s->chunks) {
        uint64_t end = base + chunk.size();
        if (s->sentOffset < end && nvec < kMaxVecs) {
          size_t skip = s->sentOffset > base ? size_t(s->sentOffset - base) : 0;
          vecs[nvec].base = chunk.data() + skip;
          vecs[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        base = end;
      }
      if (s->finQueued && !s->finSent) {
        // FIN only with the last of the data: the vectors must reach the end.
        uint64_t covered = s->sentOffset;
        for (size_t i = 0; i < nvec; ++i) covered += vecs[i].len;
        if (covered == s->writeOffset) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, sendBuf_.data() + gathered_, maxPayload, &accepted, flags, sid,
                                       nvec ? vecs : nullptr, nvec, ts);
    if (s && accepted >= 0) {
      s->sentOffset += uint64_t(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sentOffset == s->writeOffset) s->finSent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->inSendQueue = false;
        sendQueue_.pop_front();
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->writeStopped = true;  // the peer sent STOP_SENDING
          s->writable.notify();
        }
        continue;
      }
      return failWith(int(n));
    }
    if (n == 0) break;
    // Streams take turns packet by packet.
    if (s && !sendQueue_.empty() && sendQueue_.front() == s->id) {
      sendQueue_.pop_front();
      if (s->hasUnsent()) sendQueue_.push_back(s->id);
      else s->inSendQueue = false;
    }
    // Gather datagrams of one size for a single send; a shorter one ends
    // the run, a longer one starts a new one.
    size_t len = size_t(n);
    if (gatheredCount_ > 0 && len > segment_) {
      size_t at = gathered_;
      if (!sendGathered()) {
        // The new datagram waits behind the stalled ones; it is lost to QUIC
        // (retransmitted), which is what a full socket means.
        ep_->waitToSend(self());
        break;
      }
      std::memmove(sendBuf_.data(), sendBuf_.data() + at, len);
    }
    if (gatheredCount_ == 0) segment_ = len;
    gathered_ += len;
    ++gatheredCount_;
    if (len < segment_ || gatheredCount_ == kMaxBatch || gathered_ + maxPayload > kMaxGsoBytes) {
      if (!sendGathered()) {
        ep_->waitToSend(self());
        break;
      }
    }
    if (++packets >= kMaxPacketsPerFlush) {
      scheduleFlush();
      break;
    }
  }
  if (!stalled_ && !sendGathered()) ep_->waitToSend(self());
  // Flow-blocked streams go on once the peer's credit arrives
  // (onExtendMaxStreamData).
  armTimer();
}

void QuicConn::failWith(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  sendConnectionClose(ccerr);
  end(Error(std::string("quic: ") + ngtcp2_strerror(rv)));
}

size_t QuicConn::packetSize() {
  if (loopbackPath_) return std::max(sizeProbe_.confirmed(), unprobedSize_);
  return std::min<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
}

// Once the handshake is confirmed at both ends: until then a probe could
// carry handshake packets with it (coalesced), and its loss would hold up
// the handshake.
void QuicConn::startPacketSizeProbe() {
  if (!loopbackPath_) return;
  const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote) return;
  if (remote->max_datagram_frame_size == 0) {
    // A peer that takes no probe gets the Ethernet size ngtcp2 would have
    // confirmed on its own: any loopback path carries it.
    unprobedSize_ = size_t(std::min<uint64_t>(NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE, remote->max_udp_payload_size));
    return;
  }
  // The frame (type, length, padding) must fit the peer's limit as well.
  uint64_t limit = std::min<uint64_t>({kLoopbackMaxPayload, remote->max_udp_payload_size,
                                       remote->max_datagram_frame_size + kProbeOverhead - 5});
  sizeProbe_ = PacketSizeProbe(std::vector<size_t>(std::begin(kProbeSizes), std::end(kProbeSizes)), size_t(limit));
}

void QuicConn::probePacketSize(ngtcp2_tstamp ts) {
  auto size = sizeProbe_.next();
  if (!size || stalled_) return;
  ngtcp2_vec padding{const_cast<uint8_t*>(kProbePadding), *size - kProbeOverhead};
  ngtcp2_pkt_info pi{};
  int accepted = 0;
  uint64_t id = nextProbeId_++;
  auto n = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, sendBuf_.data(), *size, &accepted,
                                       NGTCP2_WRITE_DATAGRAM_FLAG_NONE, id, &padding, 1, ts);
  if (n < 0) {
    if (ngtcp2_err_is_fatal(int(n))) return failWith(int(n));
    sizeProbe_ = PacketSizeProbe();  // the peer takes no such frame after all
    return;
  }
  if (n == 0) return;  // the congestion window is full: later
  // Without the probe, the packet carried what was due first (an
  // acknowledgement took the room): the probe goes with the next flush.
  if (accepted) sizeProbe_.sent(id, size_t(n));
  // A full socket loses it, as far as QUIC can tell, and so does the probe.
  (void)sendPacket(sendBuf_.data(), size_t(n));
}

void QuicConn::armTimer() {
  if (ended_) return;
  auto expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;
  auto when = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(expiry)));
  if (when == armedAt_) return;
  armedAt_ = when;
  timer_.expires_at(when);
  timer_.async_wait([w = std::weak_ptr<QuicConn>(self())](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) c->onTimer();
  });
}

void QuicConn::onTimer() {
  armedAt_ = Clock::time_point::max();
  if (ended_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, timestampOf(Clock::now()));
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return end(Error("conn.idle", "quic: connection idle for too long"));
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return end(Error(kHandshakeFailedId, "quic: handshake timed out"));
  if (rv != 0) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    sendConnectionClose(ccerr);
    return end(Error(std::string("quic: ") + ngtcp2_strerror(rv)));
  }
  flush();
}

void QuicConn::sendConnectionClose(const ngtcp2_connection_close_error& ccerr) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_pkt_info pi{};
  Bytes buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf.data(), buf.size(), &ccerr,
                                              timestampOf(Clock::now()));
  if (n <= 0) return;
  buf.resize(size_t(n));
  closePacket_ = std::move(buf);
  sendPacket(closePacket_.data(), closePacket_.size());
}

void QuicConn::closeWith(uint64_t appErrorCode, Error why) {
  if (ended_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, appErrorCode, nullptr, 0);
  sendConnectionClose(ccerr);
  end(std::move(why));
}

void QuicConn::close() { closeWith(kConnectionClosedCode, connectionClosedError()); }

void QuicConn::end(Error why) {
  if (ended_) return;
  ended_ = true;
  endError_ = std::move(why);
  for (auto& [id, s] : streams_) {
    s->connectionGone = true;
    s->readable.notify();
    s->writable.notify();
  }
  backlog_.clear();
  handshake_.notify();
  acceptable_.notify();
  streamCredit_.notify();
  ep_->connectionEnded(*this);
  if (ep_->options.onConnectionClosed && confirmed_) ep_->options.onConnectionClosed(*this);
  // Connection IDs stay ours for the closing period (three probe timeouts),
  // so a peer's late packets meet our CONNECTION_CLOSE instead of silence.
  auto pto = std::chrono::nanoseconds(conn_ ? ngtcp2_conn_get_pto(conn_) : 0);
  auto period = std::clamp<Clock::duration>(3 * pto, std::chrono::milliseconds(10), std::chrono::seconds(3));
  if (closePacket_.empty()) period = {};
  armedAt_ = Clock::time_point::max();
  timer_.expires_after(period);
  timer_.async_wait([c = self()](boost::system::error_code) { c->retire(); });
}

void QuicConn::retire() {
  if (retired_) return;
  retired_ = true;
  for (auto& cid : registeredCids_) ep_->unregisterCid(cid);
  registeredCids_.clear();
  ep_->forget(self());
}

Task<Status> QuicConn::waitHandshake(Context ctx) {
  auto keep = self();
  auto wait = [](std::shared_ptr<QuicConn> c) -> Task<Result<bool>> {
    while (!c->confirmed_ && !c->ended_) co_await c->handshake_.wait();
    if (c->ended_) co_return c->endError_;
    co_return true;
  };
  auto r = co_await underContext<bool>(ctx, wait(keep));
  if (!r) co_return r.error();
  co_return Status{};
}

// --- ngtcp2 callbacks ---

int QuicConn::onPeerAccepted() {
  peerAccepted_ = true;
  startPacketSizeProbe();
  return 0;
}

int QuicConn::onHandshakeConfirmed() {
  if (info_.remotePeer.empty()) return NGTCP2_ERR_CALLBACK_FAILURE;  // never authenticated
  confirmed_ = true;
  if (inbound()) {
    peerAccepted_ = true;  // a server accepts the client by completing
    startPacketSizeProbe();
  }
  handshake_.notify();
  if (inbound()) ep_->handshakeConfirmed(self());
  return 0;
}

StreamState* QuicConn::find(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int QuicConn::onStreamOpen(int64_t id) {
  if (!ngtcp2_is_bidi_stream(id) || backlog_.size() >= ep_->options.maxStreamBacklog) {
    ngtcp2_conn_shutdown_stream(conn_, id, kStreamRefusedCode);
    return 0;
  }
  auto s = std::make_shared<StreamState>(id, Direction::Inbound, ep_->ex);
  streams_[id] = s;
  backlog_.push_back(s);
  acceptable_.notify();
  return 0;
}

int QuicConn::onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  auto* s = find(id);
  if (!s || s->discarding || s->reset || s->appDropped) {
    // Nobody will read it: credit it back at once.
    if (len) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
      ngtcp2_conn_extend_max_offset(conn_, len);
    }
  } else if (len) {
    bool room = s->readerFilled < s->readerBuf.size();
    s->deliver(data, len);
    // A reader that reads in large pieces gets to run before more data
    // comes (Endpoint::Impl::pending) once its buffer has no room for
    // another piece like this one; small reads are not worth a stop.
    if (room && s->readerBuf.size() >= kDirectReadMin && s->readerBuf.size() - s->readerFilled < len)
      ep_->readerFull = true;
  }
  if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) s->peerFin = true;
  if (s) s->readable.notify();
  return 0;
}

int QuicConn::onAcked(int64_t id, uint64_t offset, uint64_t len) {
  if (auto* s = find(id)) {
    s->acknowledge(offset + len);
    s->writable.notify();
  }
  return 0;
}

int QuicConn::onStreamClose(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  streams_.erase(it);
  s->closed = true;
  // A stream that ended before its end of stream was read was reset.
  if (!s->peerFin) s->peerReset = true;
  if (!s->finSent) s->writeStopped = true;
  if (s->unread && (s->discarding || s->appDropped)) s->unread = 0;
  s->readable.notify();
  s->writable.notify();
  if (s->dir == Direction::Inbound) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

int QuicConn::onStreamReset(int64_t id) {
  if (auto* s = find(id)) {
    // A libp2p peer resets whole streams (RESET_STREAM with STOP_SENDING),
    // as a Yamux reset does: writing fails from here on too.
    s->peerReset = true;
    s->writeStopped = true;
    // Unread data goes; its credit goes back to the connection.
    if (size_t dropped = s->dropReceived()) ngtcp2_conn_extend_max_offset(conn_, dropped);
    s->readable.notify();
    s->writable.notify();
  }
  return 0;
}

// ngtcp2 calls this when *we* stop reading; the peer's STOP_SENDING has no
// callback and shows as a write side that ngtcp2 has shut (flush()).
int QuicConn::onStopSending(int64_t) { return 0; }

int QuicConn::onExtendMaxStreamData(int64_t id) {
  if (auto* s = find(id)) queueSend(*s);
  return 0;
}

int QuicConn::onExtendLocalStreams() {
  streamCredit_.notify();
  return 0;
}

int QuicConn::onNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t len) {
  cid->datalen = len;
  randomBytes(cid->data, len);
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  registeredCids_.emplace_back(cid->data, cid->data + len);
  ep_->registerCid(registeredCids_.back(), self());
  return 0;
}

int QuicConn::onRemoveConnectionId(const ngtcp2_cid* cid) {
  Bytes key(cid->data, cid->data + cid->datalen);
  for (auto it = registeredCids_.begin(); it != registeredCids_.end(); ++it) {
    if (*it == key) {
      ep_->unregisterCid(key);
      registeredCids_.erase(it);
      break;
    }
  }
  return 0;
}

int QuicConn::onDatagramAcked(uint64_t id) {
  sizeProbe_.acknowledged(id);
  return 0;
}

int QuicConn::onDatagramLost(uint64_t id) {
  sizeProbe_.lost(id);
  if (sizeProbe_.next()) scheduleFlush();
  return 0;
}

// --- streams ---

Task<Result<std::shared_ptr<Stream>>> QuicConn::openStream(Context ctx) {
  auto keep = self();
  for (;;) {
    if (ended_) co_return endError_;
    if (ctx.done()) co_return ctx.err();
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(id, Direction::Outbound, ep_->ex);
      streams_[id] = s;
      co_return std::shared_ptr<Stream>(std::make_shared<QuicStream>(keep, s));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(std::string("quic: cannot open a stream: ") + ngtcp2_strerror(rv));
    // All the streams the peer allows are open: wait for it to allow more.
    auto reg = ctx.onCancel([this] { streamCredit_.notify(); });
    co_await streamCredit_.wait(ctx.deadline());
  }
}

Task<Result<std::shared_ptr<Stream>>> QuicConn::acceptStream() {
  auto keep = self();
  for (;;) {
    if (!backlog_.empty()) {
      auto s = backlog_.front();
      backlog_.pop_front();
      co_return std::shared_ptr<Stream>(std::make_shared<QuicStream>(keep, s));
    }
    if (ended_) co_return endError_;
    co_await acceptable_.wait();
  }
}

void QuicConn::queueSend(StreamState& s) {
  if (!s.inSendQueue && s.hasUnsent()) {
    s.inSendQueue = true;
    sendQueue_.push_back(s.id);
  }
  scheduleFlush();
}

void QuicConn::consumed(StreamState& s, size_t n) {
  if (ended_ || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  scheduleFlush();
}

void QuicConn::resetStream(StreamState& s) {
  if (ended_ || s.closed) return;
  // RESET_STREAM and STOP_SENDING: both directions end at once.
  ngtcp2_conn_shutdown_stream(conn_, s.id, kStreamResetCode);
  scheduleFlush();
}

void QuicConn::streamDropped(const std::shared_ptr<StreamState>& s) {
  s->appDropped = true;
  if (ended_ || s->closed) return;
  if (s->reset) return;
  if (!s->finQueued) {
    // Abandoned without being closed: reset.
    s->reset = true;
    resetStream(*s);
    return;
  }
  // Closed by us: let the peer finish; what it still sends is dropped, and
  // what came in unread is credited back.
  s->discarding = true;
  if (size_t dropped = s->dropReceived()) consumed(*s, dropped);
}

}  // namespace p2p::quic
