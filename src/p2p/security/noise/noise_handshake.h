#pragma once
// The libp2p Noise handshake (protocol "/noise") as a state machine without
// I/O: it is fed the bytes that arrive and returns the bytes to send. The
// three XX messages travel with 2-byte length prefixes; messages 2 and 3
// carry each side's libp2p identity key, its signature over the sender's
// Noise static key, and the stream muxers it offers.
//
//   NoiseHandshake hs = *NoiseHandshake::create(config);
//   send(*hs.start());                       // message 1 from the initiator
//   while (!hs.done()) {
//     auto step = hs.feed(received);         // error: close the connection
//     send(step->send);
//     received = received.subspan(step->consumed);  // rest: transport data
//   }
//   NoiseSession session = *hs.takeSession();
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/x25519.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/mux/yamux/frame.h"
#include "p2p/security/noise/frame_reader.h"
#include "p2p/security/noise/handshake_payload.h"
#include "p2p/security/noise/noise_session.h"
#include "p2p/security/noise/xx_handshake_state.h"

namespace p2p::noise {

inline constexpr std::string_view kNoiseProtocolId = "/noise";

struct NoiseConfig {
  Role role = Role::Initiator;
  crypto::PrivateKey identity;
  // The peer we mean to reach; empty accepts whoever answers. Normally set
  // by the initiator only, since a responder learns who called.
  PeerId expectedRemote;
  // Offered for inline muxer selection, most preferred first; empty sends
  // no extensions and leaves muxer choice to multistream-select. If both
  // sides list muxers but none in common, the handshake fails.
  std::vector<std::string> muxers{std::string(yamux::kProtocolId)};
  // Fixed keys for reproducible tests; fresh ones are generated otherwise.
  std::optional<crypto::X25519KeyPair> staticKey;
  std::optional<crypto::X25519KeyPair> ephemeralKey;
};

struct HandshakeStep {
  Bytes send;           // to write to the connection; may be empty
  size_t consumed = 0;  // input bytes used; anything after them is transport data
  bool done = false;    // the session is ready to take
};

class NoiseHandshake {
 public:
  static Result<NoiseHandshake> create(NoiseConfig config);

  Role role() const { return role_; }
  // Message 1 for the initiator, nothing for the responder. Call once, first.
  Result<Bytes> start();
  // Takes input until the handshake completes; bytes after the last
  // handshake message are not consumed. Any error is final: the same error
  // comes back from every later call, and the connection must be closed.
  Result<HandshakeStep> feed(BytesView in);
  bool done() const { return session_.has_value(); }
  // Moves the session out once done (only once).
  Result<NoiseSession> takeSession();

 private:
  NoiseHandshake(NoiseConfig config, XxHandshakeState xx, Bytes localPayload);
  Status handleMessage(BytesView message, Bytes& send);
  Status acceptRemotePayload(BytesView plaintext);
  Result<std::optional<std::string>> agreeOnMuxer() const;
  Status finish(std::optional<std::string> muxer);
  Status writeFramed(BytesView payload, Bytes& send);
  Error failWith(Error e);  // records the error as final

  Role role_;
  PeerId expectedRemote_;
  std::vector<std::string> localMuxers_;
  XxHandshakeState xx_;
  Bytes localPayload_;  // our encoded HandshakePayload
  FrameReader frames_;
  bool started_ = false;
  std::optional<Error> failed_;
  std::optional<crypto::PublicKey> remoteKey_;
  std::vector<std::string> remoteMuxers_;
  std::optional<NoiseSession> session_;
  bool taken_ = false;
};

}  // namespace p2p::noise
