#include "p2p/net/upgrader/noise_conn.h"

#include <algorithm>
#include <cstring>

#include "p2p/base/buffer_pool.h"

namespace p2p::upgrader {
namespace {

constexpr size_t kHandshakeReadChunk = 64 * 1024;

// The data path copies no payload byte on the way out here: a send
// encrypts the plaintext from where it lies straight into its message; a
// read decrypts in the buffer the socket filled and lends the plaintext
// out.
// The buffers are borrowed from the pool for the moment they carry bytes,
// so an idle connection holds none.
class NoiseConn final : public SecureConn {
 public:
  NoiseConn(std::unique_ptr<RawConn> raw, noise::NoiseSession session, Bytes ciphertext)
      : raw_(std::move(raw)), session_(std::move(session)), early_(std::move(ciphertext)) {}

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    auto v = co_await readView();
    if (!v) co_return v.error();
    size_t k = std::min(buf.size(), v->size());
    if (k > 0) std::memcpy(buf.data(), v->data(), k);
    // What did not fit is lent out again by the next read.
    lentBack_ = v->size() - k;
    co_return k;
  }

  Task<Result<BytesView>> readView() override {
    if (lentBack_ > 0) {
      BytesView rest = BytesView(plain_).last(lentBack_);
      lentBack_ = 0;
      co_return rest;
    }
    for (;;) {
      std::span<uint8_t> in(in_.data() + begin_, end_ - begin_);
      auto message = session_.decryptor().decryptInPlace(in);
      if (!message) co_return message.error();
      begin_ = size_t(in.data() - in_.data());
      if (*message) {
        if ((*message)->empty()) continue;  // an empty message carries nothing
        plain_ = **message;
        co_return BytesView(plain_);
      }
      // Nothing whole is left: read more, with no buffer held while waiting
      // when nothing partial is kept either. What came with the handshake
      // is here already and must not wait for more.
      if (begin_ == end_ && early_.empty()) {
        in_.release();
        begin_ = end_ = 0;
        if (auto st = co_await raw_->waitReadable(); !st) co_return st.error();
      }
      if (!in_) {
        in_ = PooledBuffer::take(early_.size());
        if (!early_.empty()) {
          std::memcpy(in_.data(), early_.data(), early_.size());
          end_ = early_.size();
          Bytes().swap(early_);
          continue;
        }
      }
      makeRoom();
      auto n = co_await raw_->readSome(in_.span().subspan(end_));
      if (!n) co_return n.error();
      if (*n == 0) {
        if (begin_ != end_) co_return unexpectedEofError();
        in_.release();
        begin_ = end_ = 0;
        co_return BytesView();
      }
      end_ += *n;
    }
  }

  Task<Result<size_t>> writeSome(BytesView data) override {
    BytesView one[] = {data};
    auto st = co_await writeGathered(one);
    if (!st) co_return st.error();
    co_return data.size();
  }

  Task<Status> writeGathered(std::span<const BytesView> parts) override {
    size_t total = 0;
    for (auto p : parts) total += p.size();
    if (total == 0) co_return Status{};
    const size_t sealed = noise::NoiseEncryptor::sealedSize(total);
    auto out = PooledBuffer::take(sealed);
    if (auto st = session_.encryptor().encryptGathered(parts, total, out.data()); !st) co_return st;
    co_return co_await writeAll(*raw_, BytesView(out.data(), sealed));
  }

  const PeerId& remotePeer() const override { return session_.remotePeer(); }
  const crypto::PublicKey& remoteKey() const override { return session_.remoteKey(); }
  const std::optional<std::string>& inlinedMuxer() const override { return session_.muxer(); }
  const std::string& securityProtocol() const override { return protocol_; }
  const Multiaddr& localAddr() const override { return raw_->localAddr(); }
  const Multiaddr& remoteAddr() const override { return raw_->remoteAddr(); }
  Task<Status> waitReadable() override {
    if (lentBack_ > 0 || begin_ != end_ || !early_.empty()) co_return Status{};
    co_return co_await raw_->waitReadable();
  }
  void close() override { raw_->close(); }

 private:
  // Makes sure the message being assembled fits behind end_: it is moved to
  // the front only when it would not (rarely, as the buffer holds several).
  void makeRoom() {
    auto need = noise::NoiseDecryptor::messageSize(BytesView(in_.data() + begin_, end_ - begin_))
                    .value_or(noise::kLengthPrefix + noise::kMaxMessage);
    if (begin_ + need <= in_.size() && end_ < in_.size()) return;
    std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }

  std::unique_ptr<RawConn> raw_;
  noise::NoiseSession session_;
  Bytes early_;      // ciphertext that came with the handshake's last message
  PooledBuffer in_;  // ciphertext from begin_ to end_; held only while needed
  size_t begin_ = 0, end_ = 0;
  std::span<const uint8_t> plain_;  // the plaintext last lent out, inside in_
  size_t lentBack_ = 0;             // its tail a short readSome() left over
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
  Bytes buf(kHandshakeReadChunk);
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
  // Transport data that came in with the last handshake message is read
  // first.
  co_return std::unique_ptr<SecureConn>(new NoiseConn(std::move(raw), std::move(*session), std::move(pending)));
}

}  // namespace p2p::upgrader
