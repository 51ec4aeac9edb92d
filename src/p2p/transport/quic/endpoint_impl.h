#pragma once
// The endpoint's shared state: its UDP socket, the table that sends each
// datagram to its connection by destination connection ID, the inbound
// queue and the limits. Include only in .cpp files (Asio).
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/ip/udp.hpp>

#include "p2p/base/notifier.h"
#include "p2p/transport/quic/quic_tls.h"
#include "p2p/transport/quic/quic_transport.h"
#include "p2p/transport/quic/udp_address.h"
#include "p2p/transport/quic/verified_certificates.h"

namespace p2p::quic {

class QuicConn;

struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
  // Datagrams handled before the connections they touched send their
  // answers: one batch of acknowledgements instead of one per datagram.
  static constexpr size_t kReceiveBatch = 64;
  static constexpr size_t kMaxDatagram = 65536;

  Impl(boost::asio::any_io_executor ex, EndpointOptions opts)
      : ex(ex), socket(ex), options(std::move(opts)), acceptable(ex) {}

  boost::asio::any_io_executor ex;
  boost::asio::ip::udp::socket socket;
  EndpointOptions options;
  UdpAddress local;
  Multiaddr addr;
  std::unordered_map<std::string, std::shared_ptr<QuicConn>> byCid;
  std::unordered_set<std::shared_ptr<QuicConn>> conns;
  std::deque<std::shared_ptr<QuicConn>> acceptQueue;
  Notifier acceptable;
  size_t inboundHandshakes = 0;
  std::vector<std::weak_ptr<QuicConn>> waitingToSend;
  bool writeWaitArmed = false;
  bool receiving = false;
  bool isClosed = false;
  std::shared_ptr<TlsCredentials> credentials;
  VerifiedCertificates verified;
  Bytes receiveBuf = Bytes(kMaxDatagram);
  Bytes versionNegotiationBuf;
  // Where a connection gathers the datagrams of one flush.
  Bytes gatherBuf;

  Status open(const Multiaddr& bindAddr);
  void startReceiving();
  void receiveReady();
  void handleDatagram(BytesView data, const UdpAddress& from);
  void acceptInitial(BytesView data, const UdpAddress& from);
  void answerUnknownVersion(BytesView data, const UdpAddress& from, BytesView dcid, BytesView scid);

  enum class SendResult { Sent, Full, Failed };
  SendResult send(BytesView datagram, const UdpAddress& to);
  // Datagrams of `segment` bytes each (the last may be shorter), laid end
  // to end: one system call with UDP segmentation offload where the
  // kernel has it.
  SendResult sendBatch(BytesView datagrams, size_t segment, const UdpAddress& to);
  bool gsoWorks = true;  // until the kernel refuses it once
  void waitToSend(const std::shared_ptr<QuicConn>& c);

  Result<std::shared_ptr<TlsCredentials>> currentCredentials();
  void registerCid(BytesView cid, const std::shared_ptr<QuicConn>& c);
  void unregisterCid(BytesView cid);
  // A connection's handshake is confirmed / the connection is over.
  void handshakeConfirmed(const std::shared_ptr<QuicConn>& c);
  void connectionEnded(QuicConn& c);
  void forget(const std::shared_ptr<QuicConn>& c);
  void closeAll();
};

inline std::string cidKey(BytesView cid) { return std::string(reinterpret_cast<const char*>(cid.data()), cid.size()); }

}  // namespace p2p::quic
