#include "p2p/net/upgrader/noise_conn.h"

#include <algorithm>
#include <cstring>

namespace p2p::upgrader {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

class NoiseConn final : public SecureConn {
 public:
  NoiseConn(std::unique_ptr<RawConn> raw, noise::NoiseSession session, Bytes plaintext)
      : raw_(std::move(raw)), session_(std::move(session)), plain_(std::move(plaintext)) {}

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    while (plain_.size() == plainPos_) {
      plain_.clear();
      plainPos_ = 0;
      cipher_.resize(kReadChunk);
      auto n = co_await raw_->readSome(cipher_);
      if (!n) co_return n.error();
      if (*n == 0) {
        if (session_.decryptor().buffered() > 0) co_return unexpectedEofError();
        co_return size_t(0);
      }
      if (auto st = session_.decrypt(BytesView(cipher_).first(*n), plain_); !st) co_return st.error();
    }
    size_t k = std::min(buf.size(), plain_.size() - plainPos_);
    std::memcpy(buf.data(), plain_.data() + plainPos_, k);
    plainPos_ += k;
    co_return k;
  }

  Task<Result<size_t>> writeSome(BytesView data) override {
    out_.clear();
    if (auto st = session_.encryptor().encrypt(data, out_); !st) co_return st.error();
    auto st = co_await writeAll(*raw_, out_);
    if (!st) co_return st.error();
    co_return data.size();
  }

  const PeerId& remotePeer() const override { return session_.remotePeer(); }
  const crypto::PublicKey& remoteKey() const override { return session_.remoteKey(); }
  const std::optional<std::string>& inlinedMuxer() const override { return session_.muxer(); }
  const std::string& securityProtocol() const override { return protocol_; }
  const Multiaddr& localAddr() const override { return raw_->localAddr(); }
  const Multiaddr& remoteAddr() const override { return raw_->remoteAddr(); }
  void close() override { raw_->close(); }

 private:
  std::unique_ptr<RawConn> raw_;
  noise::NoiseSession session_;
  Bytes plain_;
  size_t plainPos_ = 0;
  Bytes cipher_, out_;
  std::string protocol_{noise::kNoiseProtocolId};
};

}  // namespace

Task<Result<std::unique_ptr<SecureConn>>> secureWithNoise(std::unique_ptr<RawConn> raw,
                                                          noise::NoiseConfig config, Bytes received,
                                                          Bytes prefix) {
  auto hs = noise::NoiseHandshake::create(std::move(config));
  if (!hs) co_return hs.error();
  Bytes send = std::move(prefix);
  if (hs->role() == noise::Role::Initiator) {
    auto first = hs->start();
    if (!first) co_return first.error();
    append(send, *first);
  }
  Bytes buf(kReadChunk);
  Bytes pending = std::move(received);
  for (;;) {
    if (!pending.empty() || send.empty()) {
      auto step = hs->feed(pending);
      if (!step) co_return step.error();
      append(send, step->send);
      pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(step->consumed));
      if (step->done) break;
    }
    if (!send.empty()) {
      auto st = co_await writeAll(*raw, send);
      if (!st) co_return st.error().wrap("noise handshake");
      send.clear();
    }
    auto n = co_await raw->readSome(buf);
    if (!n) co_return n.error().wrap("noise handshake");
    if (*n == 0) co_return unexpectedEofError().wrap("noise handshake");
    pending.insert(pending.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
  if (!send.empty()) {
    auto st = co_await writeAll(*raw, send);
    if (!st) co_return st.error().wrap("noise handshake");
  }
  auto session = hs->takeSession();
  if (!session) co_return session.error();
  // Transport data that came in with the last handshake message.
  Bytes plaintext;
  if (!pending.empty()) {
    if (auto st = session->decrypt(pending, plaintext); !st) co_return st.error();
  }
  co_return std::unique_ptr<SecureConn>(new NoiseConn(std::move(raw), std::move(*session), std::move(plaintext)));
}

}  // namespace p2p::upgrader
