/*
 * Carries a raw connection through security and muxer setup to a running Yamux connection.
 * Outbound, the security proposal is held back as a prefix for the handshake, and AnsweredConn
 * strips the peer's answer from the first read, so the handshake code sees only its own bytes.
 * Inbound and dialled-as-server connections share serve, which answers proposals and hands its
 * unsent answer down the same way. Both directions meet in runSecurity and infoOf, and negotiate
 * Yamux only if the handshake did not settle it. The config is held by reference across
 * suspensions, so it must outlive the upgrade.
 */
#include "p2p/net/upgrader/upgrader.h"

#include "p2p/multistream/async_negotiation.h"
#include "p2p/multistream/message_codec.h"
#include "p2p/net/upgrader/noise_conn.h"
#include "p2p/net/upgrader/tls_conn.h"
#include "p2p/security/tls/host_certificate.h"

namespace p2p::upgrader {
namespace asio = boost::asio;

namespace {

// A raw connection whose first incoming bytes are the answer to a lazy
// multistream proposal: reads strip that answer and fail if the peer
// refused.
class AnsweredConn final : public RawConn {
 public:
  AnsweredConn(std::unique_ptr<RawConn> inner, multistream::Dialer dialer)
      : inner_(std::move(inner)), dialer_(std::move(dialer)) {}

  // The first call consumes the peer's answer, later calls drain what arrived behind it, and after
  // that reads go straight to inner_. A read therefore may wait for the negotiation before it
  // returns any handshake bytes.
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    if (!settled_) {
      auto agreed = co_await multistream::readAnswers(*inner_, dialer_);
      if (!agreed) {
        // Only a refusal sends the caller on to another protocol; an answer
        // that is not multistream at all is this connection's failure.
        const Error& e = agreed.error();
        if (e.id == multistream::kErrNotSupported) co_return Error(kSecurityRefusedId, e.message);
        co_return e.wrap("security negotiation");
      }
      // Set only on success, so a true settled_ means leftover_ holds whatever followed the
      // answer.
      settled_ = true;
      leftover_ = std::move(agreed->leftover);
    }
    if (pos_ < leftover_.size()) {
      // A small buffer takes several calls: 100 leftover bytes read through a 40-byte buffer come
      // out as 40, 40 and 20.
      size_t k = std::min(buf.size(), leftover_.size() - pos_);
      std::copy_n(leftover_.begin() + std::ptrdiff_t(pos_), k, buf.begin());
      pos_ += k;
      // The swap releases the storage, which clear() would keep. Resetting pos_ leaves both it and
      // the size at 0, so the tests for an exhausted leftover_ still hold.
      if (pos_ == leftover_.size()) Bytes().swap(leftover_), pos_ = 0;
      co_return k;
    }
    co_return co_await inner_->readSome(buf);
  }
  // Writes do not wait for the answer; this is what lets the handshake start before the peer has
  // agreed.
  Task<Result<size_t>> writeSome(BytesView data) override { return inner_->writeSome(data); }
  Task<Status> waitReadable() override {
    // Bytes already taken into leftover_ will not make the inner connection readable again, so
    // waiting on it could stall. Before the answer is settled the caller is sent on to readSome,
    // which does the waiting itself.
    if (!settled_ || pos_ < leftover_.size()) co_return Status{};
    co_return co_await inner_->waitReadable();
  }
  // Once the answer and what came with it are read, only the inner
  // connection is left.
  bool canTryIo() const override { return settled_ && pos_ == leftover_.size() && inner_->canTryIo(); }
  // Skips both the answer and leftover_, so it may be called only while canTryIo() is true;
  // otherwise bytes would be read out of order.
  std::optional<Result<size_t>> tryReadSome(std::span<uint8_t> buf) override { return inner_->tryReadSome(buf); }
  std::optional<Result<size_t>> tryWriteSome(BytesView data) override { return inner_->tryWriteSome(data); }
  void close() override { inner_->close(); }
  const Multiaddr& localAddr() const override { return inner_->localAddr(); }
  const Multiaddr& remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  std::unique_ptr<RawConn> inner_;
  multistream::Dialer dialer_;
  bool settled_ = false;
  Bytes leftover_;
  // Index of the next unread byte of leftover_, never past its size.
  size_t pos_ = 0;
};

// Runs the handshake for the agreed protocol. `received` holds bytes the negotiation read beyond
// its own messages, and `prefix` holds negotiation bytes still to be sent. Dropping either would
// break the byte stream for one of the sides.
Task<Result<std::unique_ptr<SecureConn>>> runSecurity(std::unique_ptr<RawConn> raw, const UpgraderConfig& config,
                                                      const std::string& protocol, bool initiator, PeerId expected,
                                                      Bytes received, Bytes prefix) {
  if (protocol == kNoiseProtocol) {
    noise::NoiseConfig nc;
    nc.role = initiator ? noise::Role::Initiator : noise::Role::Responder;
    nc.identity = config.identity;
    nc.expectedRemote = expected;
    nc.muxers = {std::string(kYamuxProtocol)};
    co_return co_await secureWithNoise(std::move(raw), std::move(nc), std::move(received), std::move(prefix));
  }
  if (protocol == kTlsProtocol) {
    tls::TlsOptions to;
    to.role = initiator ? tls::TlsRole::Client : tls::TlsRole::Server;
    to.identity = config.identity;
    to.expectedPeer = expected;
    to.muxers = {std::string(kYamuxProtocol)};
    to.certificate = config.tlsCertificate;
    to.verified = config.verifiedCertificates;
    // Asked anew for each connection, so a renewed certificate is picked up. A failure ends the
    // upgrade; there is no fallback to tlsCertificate.
    if (config.hostCertificate) {
      auto current = config.hostCertificate->current();
      if (!current) co_return current.error().wrap("tls certificate");
      to.certificate = std::move(*current);
    }
    co_return co_await secureWithTls(std::move(raw), std::move(to), std::move(received), std::move(prefix));
  }
  // Reached when config.security or the caller names a protocol that neither branch handles.
  co_return fail("unsupported security protocol " + protocol);
}

// Needs a finished handshake, since the remote peer and the security protocol are read from the
// secured connection. The opening time is thus taken after security but before any separate muxer
// negotiation.
ConnectionInfo infoOf(const SecureConn& s, Direction dir, const UpgraderConfig& config) {
  ConnectionInfo info;
  info.transport = config.transport;
  info.limits = config.limits;
  info.remotePeer = s.remotePeer();
  info.remoteAddr = s.remoteAddr();
  info.localAddr = s.localAddr();
  info.direction = dir;
  info.opened = Clock::now();
  info.security = s.securityProtocol();
  info.muxer = std::string(kYamuxProtocol);
  return info;
}

}  // namespace

Task<Result<std::shared_ptr<Connection>>> upgradeOutbound(asio::any_io_executor ex, std::unique_ptr<RawConn> raw,
                                                          const UpgraderConfig& config, std::string securityProtocol,
                                                          PeerId expected) {
  auto dialer = multistream::Dialer::create({securityProtocol}, multistream::Dialer::Mode::Lazy);
  if (!dialer) co_return dialer.error();
  // start() comes before the move: AnsweredConn needs the dialer in its started state to match the
  // answer against the proposal.
  Bytes prefix = dialer->start().output;
  auto answered = std::make_unique<AnsweredConn>(std::move(raw), std::move(*dialer));
  auto secure = co_await runSecurity(std::move(answered), config, securityProtocol, true, expected, {},
                                     std::move(prefix));
  if (!secure) co_return secure.error();
  auto info = infoOf(**secure, Direction::Outbound, config);
  // An inlined muxer means the handshake already settled on Yamux, and a second negotiation would
  // put unexpected bytes in front of its frames.
  if (!(*secure)->inlinedMuxer()) {
    // No muxer inside the handshake: propose Yamux and start talking at
    // once; the answer precedes the peer's first frame.
    auto md = multistream::Dialer::create({std::string(kYamuxProtocol)}, multistream::Dialer::Mode::Lazy);
    if (!md) co_return md.error();
    if (auto st = co_await writeAll(**secure, md->start().output); !st) co_return st.error();
    // The answer is read before the stream goes to Yamux.
    auto agreed = co_await multistream::readAnswers(**secure, *md);
    if (!agreed) co_return agreed.error().wrap("muxer negotiation");
    co_return yamux::startYamuxConnection(ex, std::move(*secure), yamux::Role::Client, std::move(info), config.yamux,
                                          std::move(agreed->leftover));
  }
  co_return yamux::startYamuxConnection(ex, std::move(*secure), yamux::Role::Client, std::move(info), config.yamux);
}

namespace {

// The listening side's part, on an accepted socket or, when the peer leads
// a connection both dialled, on our own.
Task<Result<std::shared_ptr<Connection>>> serve(asio::any_io_executor ex, std::unique_ptr<RawConn> raw,
                                                const UpgraderConfig& config, PeerId expected, Direction direction) {
  // Restricts the answer to the protocols in config.security; which of them is used depends on
  // what the dialer proposes.
  auto listener = multistream::Listener::create(config.security);
  if (!listener) co_return listener.error();
  // Our header waits for the dialer's first bytes so that it shares a
  // packet with the answer to its proposal.
  auto agreed = co_await multistream::answerProposals(*raw, *listener, listener->start().output, true);
  if (!agreed) co_return agreed.error().wrap("security negotiation");
  // The agreeing answer goes out with our first handshake message.
  auto secure = co_await runSecurity(std::move(raw), config, agreed->protocol, false, std::move(expected),
                                     std::move(agreed->leftover), std::move(agreed->unsent));
  if (!secure) co_return secure.error();
  auto info = infoOf(**secure, direction, config);
  // Same scheme as for security, now inside the encrypted stream. Yamux receives the frames that
  // came in behind the proposal as `leftover`, and the answer still to be written as `unsent`.
  if (!(*secure)->inlinedMuxer()) {
    auto ml = multistream::Listener::create({std::string(kYamuxProtocol)});
    if (!ml) co_return ml.error();
    auto mux = co_await multistream::answerProposals(**secure, *ml, ml->start().output, true);
    if (!mux) co_return mux.error().wrap("muxer negotiation");
    co_return yamux::startYamuxConnection(ex, std::move(*secure), yamux::Role::Server, std::move(info), config.yamux,
                                          std::move(mux->leftover), std::move(mux->unsent));
  }
  co_return yamux::startYamuxConnection(ex, std::move(*secure), yamux::Role::Server, std::move(info), config.yamux);
}

}  // namespace

Task<Result<std::shared_ptr<Connection>>> upgradeInbound(asio::any_io_executor ex, std::unique_ptr<RawConn> raw,
                                                         const UpgraderConfig& config) {
  // The empty PeerId places no demand on who connects; the identity comes out of the handshake.
  co_return co_await serve(ex, std::move(raw), config, PeerId{}, Direction::Inbound);
}

Task<Result<std::shared_ptr<Connection>>> upgradeDialedAsServer(asio::any_io_executor ex, std::unique_ptr<RawConn> raw,
                                                                const UpgraderConfig& config, PeerId expected) {
  // An empty ID would accept any peer, so it is refused before a byte is read or written.
  if (expected.empty()) co_return fail("a dialled connection must authenticate the peer it was dialled for");
  co_return co_await serve(ex, std::move(raw), config, std::move(expected), Direction::Outbound);
}

}  // namespace p2p::upgrader
