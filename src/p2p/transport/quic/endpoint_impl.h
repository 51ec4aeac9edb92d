#pragma once
// The endpoint's shared state: its UDP socket, the table that sends each
// datagram to its connection by destination connection ID, the inbound
// queue and the limits. Include only in .cpp files (Asio).
#include <algorithm>
#include <array>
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
#include "p2p/transport/quic/certificate_validity.h"

namespace p2p::quic {

class QuicConn;

// A connection ID as a map key, without an allocation per datagram.
struct CidKey {
  uint8_t len = 0;
  std::array<uint8_t, 20> bytes{};  // QUIC v1 IDs have at most 20 bytes
  friend bool operator==(const CidKey&, const CidKey&) = default;
};

struct CidKeyHash {
  size_t operator()(const CidKey& k) const noexcept {
    // IDs are random (ours) or chosen by the peer: FNV-1a keeps a peer
    // from steering many IDs into one bucket only as far as any fast
    // hash does; the table is bounded by the connection limits anyway.
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < k.len; ++i) h = (h ^ k.bytes[i]) * 1099511628211ULL;
    return size_t(h);
  }
};

inline CidKey cidKey(BytesView cid) {
  CidKey k;
  k.len = uint8_t(std::min(cid.size(), k.bytes.size()));
  std::copy_n(cid.begin(), k.len, k.bytes.begin());
  return k;
}

struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
  // Datagrams handled before the connections they touched send their
  // answers: one batch of acknowledgements instead of one per datagram.
  static constexpr size_t kReceiveBatch = 64;
  static constexpr size_t kMaxDatagram = 65536;

  Impl(boost::asio::any_io_executor ex, EndpointOptions opts)
      : ex(ex), socket(ex), options(std::move(opts)), acceptable(ex) {
    if (!options.verified) options.verified = std::make_shared<tls::VerifiedCertificates>();
  }

  boost::asio::any_io_executor ex;
  boost::asio::ip::udp::socket socket;
  EndpointOptions options;
  UdpAddress local;
  Multiaddr addr;
  std::unordered_map<CidKey, std::shared_ptr<QuicConn>, CidKeyHash> byCid;
  std::unordered_set<std::shared_ptr<QuicConn>> conns;
  std::deque<std::shared_ptr<QuicConn>> acceptQueue;
  Notifier acceptable;
  size_t inboundHandshakes = 0;
  std::vector<std::weak_ptr<QuicConn>> waitingToSend;
  bool writeWaitArmed = false;
  bool receiving = false;
  bool isClosed = false;
  std::shared_ptr<TlsCredentials> credentials;
  Bytes receiveBuf = Bytes(kMaxDatagram);
  // The datagrams of the last read not handled yet: one read brings many
  // (coalesced), and handling stops when a waiting reader's buffer has no
  // room for another packet's data, so that it runs and lends its next
  // one before more data comes (which would otherwise be kept and copied
  // twice).
  struct Pending {
    size_t at = 0, end = 0, segment = 0;
    UdpAddress from;
  } pending;
  bool readerFull = false;
  Bytes versionNegotiationBuf;
  // Where a connection gathers the datagrams of one flush.
  Bytes gatherBuf;

  Status open(const Multiaddr& bindAddr);
  void startReceiving();
  void receiveReady();
  // Handles the pending datagrams; false when it stopped for a reader.
  bool handlePending();
  void yieldToReaders();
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


}  // namespace p2p::quic
