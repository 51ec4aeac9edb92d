#pragma once
// The libp2p TLS 1.3 secure channel as a sans-I/O state machine: the caller
// moves ciphertext between the session and the transport, and plaintext
// between the session and the application. Nothing here blocks or touches
// a socket, so every exchange can be replayed byte by byte in a test.
//
// Usage: create(), then loop: send takeCiphertextToSend() to the peer, feed
// what arrives to feedCiphertext(), until state() is Established (or
// Failed: send the pending ciphertext, which holds the alert, then close).
// After that, writePlaintext()/readPlaintext() carry application data and
// close() sends close_notify. Any call may queue ciphertext, so check
// hasCiphertextToSend() after each one.
//
// A client is Established as soon as it has sent its Finished message; the
// server judges the client's certificate only after that. When the server
// refuses it, the client learns so from readPlaintext(), which fails with
// kPeerAlertId; a server that checks certificates only after its handshake
// (js-libp2p does) sends no alert and just closes the transport, so that
// read gives unexpectedEofError() once feedEndOfInput() was called. An
// upgrader that must not hand out a connection the server is about to drop
// can wait for the first read.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/mux/yamux/frame.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/security/tls/certificate.h"
#include "p2p/security/tls/tls_errors.h"
#include "p2p/security/tls/verified_certificates.h"

namespace p2p::tls {

// The multistream-select protocol ID of this channel.
inline constexpr std::string_view kProtocolId = "/tls/1.0.0";
inline constexpr std::string_view kYamuxProtocol = yamux::kProtocolId;

enum class TlsRole { Client, Server };

// The transport, reached without waiting, for an established session:
// OpenSSL then reads records straight into its record buffer and sends
// them from its own, where going through the session's buffers would copy
// each record once more each way.
class TlsTransport {
 public:
  virtual ~TlsTransport() = default;
  // Bytes read into `buf` (0: the transport ended), nothing when none are
  // here yet.
  virtual std::optional<Result<size_t>> tryRead(std::span<uint8_t> buf) = 0;
  // Bytes sent from the front of `data`, nothing when none can go now;
  // what is not sent waits in the session for takeCiphertextToSend().
  virtual std::optional<Result<size_t>> tryWrite(BytesView data) = 0;
};

struct TlsOptions {
  TlsRole role = TlsRole::Client;
  crypto::PrivateKey identity;
  // The peer the client dialled; its certificate must name this peer.
  // Empty accepts any peer (a server, or a dial without a known peer ID).
  PeerId expectedPeer;
  // Muxers in preference order, offered or accepted through ALPN.
  std::vector<std::string> muxers = {std::string(kYamuxProtocol)};
  // Reused when set (e.g. one per host, renewed before it expires); a
  // fresh certificate key and certificate are made otherwise.
  std::shared_ptr<const TlsCertificate> certificate;
  // Unix seconds against which the peer certificate's validity is checked.
  std::function<int64_t()> clock;
  // Peer certificates verified before (the host's); consulted and filled
  // when set. Used only from the session's own thread.
  std::shared_ptr<VerifiedCertificates> verified;
};

class TlsSession {
 public:
  // Ciphertext fed but not yet consumed: about four full records.
  static constexpr size_t kMaxPendingInput = 64 * 1024;
  // Ciphertext waiting for takeCiphertextToSend(); writePlaintext() stops
  // accepting data past this (overshooting by at most one record).
  static constexpr size_t kMaxPendingOutput = 64 * 1024;

  enum class State { Handshaking, Established, Failed };

  static Result<std::unique_ptr<TlsSession>> create(TlsOptions options);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Takes up to inputRoom() bytes of ciphertext; returns how many it took
  // (the caller offers the rest later). Advances the handshake; an error
  // means the session failed.
  Result<size_t> feedCiphertext(BytesView data);
  size_t inputRoom() const;
  // The transport reached its end: a read past the buffered records then
  // reports eofError() after a close_notify, unexpectedEofError() without.
  void feedEndOfInput();

  bool hasCiphertextToSend() const;
  Bytes takeCiphertextToSend();

  State state() const { return state_; }
  bool established() const { return state_ == State::Established; }
  // Why the session failed (only in State::Failed).
  const Error& error() const { return *error_; }

  // The authenticated peer (from Established on).
  const PeerId& remotePeer() const { return remotePeer_; }
  const std::optional<crypto::PublicKey>& remoteKey() const { return remoteKey_; }
  // The muxer agreed in the handshake; nothing when ALPN settled on
  // "libp2p" and the muxer is still to be negotiated.
  const std::optional<std::string>& muxer() const { return muxer_; }

  // Encrypts a prefix of `data` and returns its length: less than all of
  // it, possibly zero, when the output already holds kMaxPendingOutput.
  Result<size_t> writePlaintext(BytesView data);
  // Decrypts into `out`: the byte count, 0 when more ciphertext is needed,
  // eofError() once the peer sent close_notify. OpenSSL keeps at most one
  // decrypted record beyond what was asked for.
  Result<size_t> readPlaintext(std::span<uint8_t> out);
  // The same, with ciphertext lent instead of fed (after what was fed):
  // OpenSSL takes what it reads from the front of `ciphertext`, which is
  // left holding the rest. Saves copying it into the session first.
  Result<size_t> readPlaintext(std::span<uint8_t> out, BytesView& ciphertext);
  // Sends close_notify (once); reading may go on until the peer's.
  Status close();

  // From Established on, moves ciphertext through `transport` (which must
  // outlive the session, or be replaced by nullptr first): reads take
  // what was fed first, then read from it; records are sent at once while
  // no ciphertext is waiting, queued behind it otherwise. A transport
  // failure fails the read or write that met it.
  void useTransport(TlsTransport* transport);
  // Whether ciphertext is held that a read may decrypt without the
  // transport: fed, or buffered inside OpenSSL (possibly a partial record).
  bool hasBufferedInput() const;

  struct Impl;

 private:
  explicit TlsSession(TlsOptions options);
  Status start();
  void advanceHandshake();
  void finishHandshake();
  void failWith(Error e);
  Error describeFailure(std::string_view during);
  int64_t now() const;
  Status usable() const;

  TlsOptions options_;
  std::unique_ptr<Impl> impl_;
  State state_ = State::Handshaking;
  std::optional<Error> error_;
  PeerId remotePeer_;
  std::optional<crypto::PublicKey> remoteKey_;
  std::optional<std::string> muxer_;
  bool closed_ = false;       // we sent close_notify
  bool peerClosed_ = false;   // the peer's close_notify arrived
  bool inputEnded_ = false;

  friend struct Callbacks;
};

}  // namespace p2p::tls
