#pragma once
// One QUIC connection: an ngtcp2 connection and its GnuTLS session, driven
// by the endpoint's datagrams, its own expiry timer and the application's
// stream calls. Internal to the transport; include only in .cpp files.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "p2p/base/notifier.h"
#include "p2p/transport/quic/endpoint_impl.h"
#include "p2p/transport/quic/packet_size_probe.h"
#include "p2p/transport/quic/quic_tls.h"
#include "p2p/transport/quic/stream_state.h"
#include "p2p/transport/quic/udp_address.h"

namespace p2p::quic {

// Application error codes on streams and connections.
inline constexpr uint64_t kStreamResetCode = 0;
inline constexpr uint64_t kStreamRefusedCode = 1;
inline constexpr uint64_t kConnectionClosedCode = 0;

// Our connection IDs have this length, which short headers do not carry.
inline constexpr size_t kCidLength = 16;

class QuicConn final : public Connection, public TlsPeer {
 public:
  static Result<std::shared_ptr<QuicConn>> makeClient(std::shared_ptr<Endpoint::Impl> ep, const UdpAddress& remote,
                                                      PeerId expected);
  static Result<std::shared_ptr<QuicConn>> makeServer(std::shared_ptr<Endpoint::Impl> ep, const UdpAddress& remote,
                                                      const ngtcp2_pkt_hd& initial);
  ~QuicConn() override;

  // --- from the endpoint ---
  void receive(BytesView datagram, const UdpAddress& from);
  // The socket takes datagrams again after refusing one.
  void resumeSending();
  // Sends what is due now (also posted after every receive batch).
  void flush();
  bool handshakeConfirmed() const { return confirmed_; }
  bool inbound() const { return info_.direction == Direction::Inbound; }
  // Done when the handshake is confirmed or has failed.
  Task<Status> waitHandshake(Context ctx);
  // Sends CONNECTION_CLOSE with `code` and ends the connection.
  void closeWith(uint64_t appErrorCode, Error why);
  // Drops the connection IDs and leaves the endpoint, once the closing
  // period is over (or the endpoint closes).
  void retire();

  // --- Connection ---
  const ConnectionInfo& info() const override { return info_; }
  Task<Result<std::shared_ptr<Stream>>> openStream(Context ctx) override;
  Task<Result<std::shared_ptr<Stream>>> acceptStream() override;
  void close() override;
  bool isClosed() const override { return ended_; }
  size_t streamCount() const override { return streams_.size(); }

  // --- from streams ---
  void queueSend(StreamState& s);
  void consumed(StreamState& s, size_t n);
  void resetStream(StreamState& s);
  // The application dropped its Stream object.
  void streamDropped(const std::shared_ptr<StreamState>& s);
  bool ended() const { return ended_; }
  const Error& endError() const { return endError_; }
  void scheduleFlush();
  size_t sendBufferLimit() const { return ep_->options.streamSendBuffer; }

  // --- TlsPeer ---
  ngtcp2_conn* quicConnection() override { return conn_; }
  bool acceptPeerCertificates(const gnutls_datum_t* chain, unsigned count) override;

  // --- ngtcp2 callbacks ---
  int onHandshakeConfirmed();
  int onPeerAccepted();  // client: the server confirmed the handshake
  int onStreamOpen(int64_t id);
  int onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int onAcked(int64_t id, uint64_t offset, uint64_t len);
  int onStreamClose(int64_t id);
  int onStreamReset(int64_t id);
  int onStopSending(int64_t id);
  int onExtendMaxStreamData(int64_t id);
  int onExtendLocalStreams();
  int onNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t len);
  int onRemoveConnectionId(const ngtcp2_cid* cid);
  int onDatagramAcked(uint64_t id);
  int onDatagramLost(uint64_t id);

  QuicConn(std::shared_ptr<Endpoint::Impl> ep, ConnectionInfo info, const UdpAddress& local, const UdpAddress& remote,
           PeerId expected);

 private:
  Status init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* initial);
  std::shared_ptr<QuicConn> self() { return std::static_pointer_cast<QuicConn>(shared_from_this()); }
  StreamState* find(int64_t id);
  void onReadError(int rv);
  void onTimer();
  void armTimer();
  // Writes one datagram; false when the socket is full (it is kept).
  bool sendPacket(const uint8_t* data, size_t len);
  // Sends the datagrams gathered in sendBuf_; false when the socket is
  // full (they are kept for resumeSending).
  bool sendGathered();
  void sendConnectionClose(const ngtcp2_connection_close_error& ccerr);
  // Closes with ngtcp2's error `rv` as the transport error.
  void failWith(int rv);
  // The largest packet to write now.
  size_t packetSize();
  // Sends the next packet size probe, if one is due.
  void probePacketSize(ngtcp2_tstamp ts);
  void startPacketSizeProbe();
  // Ends the connection locally: streams and waiters fail with `why`.
  void end(Error why);
  Error remoteCloseError() const;

  std::shared_ptr<Endpoint::Impl> ep_;
  ConnectionInfo info_;
  UdpAddress local_, remote_;
  PeerId expected_;
  ngtcp2_crypto_conn_ref ref_{};
  std::unique_ptr<TlsSessionHandle> tls_;
  // Streams ngtcp2 knows, and the order in which those with data to send
  // take turns.
  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<int64_t> sendQueue_;
  std::deque<std::shared_ptr<StreamState>> backlog_;
  std::vector<Bytes> registeredCids_;
  std::optional<Error> authError_;
  bool confirmed_ = false, ended_ = false, retired_ = false;
  bool peerAccepted_ = false;  // the peer took our certificate
  bool flushScheduled_ = false, stalled_ = false;
  bool loopbackPath_ = false;
  PacketSizeProbe sizeProbe_;
  size_t unprobedSize_ = PacketSizeProbe::kMinimum;
  uint64_t nextProbeId_ = 1;
  Bytes stalledPacket_;
  size_t stalledSegment_ = 0;
  size_t gathered_ = 0, segment_ = 0, gatheredCount_ = 0;  // datagrams in sendBuf_
  Bytes closePacket_;  // resent to the peer during the closing period
  uint64_t closingReceived_ = 0;  // packets that arrived after the end
  Error endError_;
  Bytes& sendBuf_;  // the endpoint's: one flush runs at a time
  boost::asio::steady_timer timer_;
  Clock::time_point armedAt_ = Clock::time_point::max();
  Notifier handshake_, acceptable_, streamCredit_;
  ngtcp2_conn* conn_ = nullptr;  // deleted in the destructor's body, before the buffers it points into
};

ngtcp2_tstamp timestampOf(Clock::time_point t);

}  // namespace p2p::quic
