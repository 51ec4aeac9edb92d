#include "p2p/net/upgrader/tls_conn.h"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "p2p/base/notifier.h"

namespace p2p::upgrader {
namespace {

constexpr size_t kReadChunk = 16 * 1024;

// Moves ciphertext from `pending` into the session as far as it has room.
Status feedPending(tls::TlsSession& s, Bytes& pending, size_t& pos) {
  while (pos < pending.size() && s.inputRoom() > 0) {
    auto took = s.feedCiphertext(BytesView(pending).subspan(pos));
    if (!took) return took.error();
    if (*took == 0) break;
    pos += *took;
  }
  if (pos == pending.size()) {
    pending.clear();
    pos = 0;
  }
  return {};
}

class TlsConn final : public SecureConn {
 public:
  TlsConn(std::unique_ptr<RawConn> raw, std::unique_ptr<tls::TlsSession> s, Bytes pending)
      : raw_(std::move(raw)), s_(std::move(s)), pending_(std::move(pending)), key_(*s_->remoteKey()) {}
  ~TlsConn() override { raw_->close(); }

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    for (;;) {
      if (auto st = feedPending(*s_, pending_, pendingPos_); !st) co_return st.error();
      auto n = s_->readPlaintext(buf);
      if (s_->hasCiphertextToSend()) {  // e.g. a key update answer or an alert
        append(outbox_, s_->takeCiphertextToSend());
        if (auto st = co_await flush(); !st) co_return st.error();
      }
      if (!n) {
        if (n.error() == eofError()) co_return size_t(0);
        co_return n.error();
      }
      if (*n > 0) co_return *n;
      if (!pending_.empty()) continue;
      // One read buffer for the connection's life: a fresh zeroed chunk
      // per read costs more than a small record's decryption.
      if (readBuffer_.empty()) readBuffer_.resize(kReadChunk);
      auto got = co_await raw_->readSome(readBuffer_);
      if (!got) co_return got.error();
      if (*got == 0) {
        s_->feedEndOfInput();
        continue;
      }
      pending_.assign(readBuffer_.begin(), readBuffer_.begin() + std::ptrdiff_t(*got));
      pendingPos_ = 0;
    }
  }

  Task<Result<size_t>> writeSome(BytesView data) override {
    size_t done = 0;
    while (done < data.size()) {
      auto n = s_->writePlaintext(data.subspan(done));
      if (!n) co_return n.error();
      done += *n;
      append(outbox_, s_->takeCiphertextToSend());
      // A reader is sending: wait for it, so the outbox stays bounded.
      while (writing_) {
        if (!drained_) drained_.emplace(co_await boost::asio::this_coro::executor);
        co_await drained_->wait();
      }
      if (auto st = co_await flush(); !st) co_return st.error();
    }
    co_return data.size();
  }

  const PeerId& remotePeer() const override { return s_->remotePeer(); }
  const crypto::PublicKey& remoteKey() const override { return key_; }
  const std::optional<std::string>& inlinedMuxer() const override { return s_->muxer(); }
  const std::string& securityProtocol() const override { return protocol_; }
  const Multiaddr& localAddr() const override { return raw_->localAddr(); }
  const Multiaddr& remoteAddr() const override { return raw_->remoteAddr(); }
  void close() override { raw_->close(); }

 private:
  // Reads may have records to send too (a key update answer, an alert),
  // while a writer is mid-write: all ciphertext goes through one outbox and
  // one writer at a time, so records never interleave on the socket.
  Task<Status> flush() {
    if (writing_) co_return Status{};  // the writer in progress sends it
    writing_ = true;
    Status st;
    while (!outbox_.empty() && st) {
      Bytes batch;
      batch.swap(outbox_);
      st = co_await writeAll(*raw_, batch);
    }
    writing_ = false;
    if (drained_) drained_->notify();
    co_return st;
  }

  std::unique_ptr<RawConn> raw_;
  std::unique_ptr<tls::TlsSession> s_;
  Bytes outbox_;
  bool writing_ = false;
  std::optional<Notifier> drained_;  // wakes a writer waiting on a reader's send
  Bytes pending_;
  Bytes readBuffer_;  // kReadChunk bytes once the first read needs it
  size_t pendingPos_ = 0;
  crypto::PublicKey key_;
  std::string protocol_{tls::kProtocolId};
};

}  // namespace

Task<Result<std::unique_ptr<SecureConn>>> secureWithTls(std::unique_ptr<RawConn> raw, tls::TlsOptions options,
                                                        Bytes received, Bytes prefix) {
  auto session = tls::TlsSession::create(std::move(options));
  if (!session) co_return session.error();
  auto& s = **session;
  Bytes pending = std::move(received);
  size_t pos = 0;
  Bytes send = std::move(prefix);
  Bytes chunk(kReadChunk);
  for (;;) {
    if (auto st = feedPending(s, pending, pos); !st) {
      // Let the peer see our alert before we hang up.
      if (s.hasCiphertextToSend()) {
        append(send, s.takeCiphertextToSend());
        (void)co_await writeAll(*raw, send);
      }
      co_return st.error().wrap("tls handshake");
    }
    if (s.hasCiphertextToSend()) append(send, s.takeCiphertextToSend());
    if (!send.empty()) {
      auto st = co_await writeAll(*raw, send);
      if (!st) co_return st.error().wrap("tls handshake");
      send.clear();
    }
    if (s.state() == tls::TlsSession::State::Failed) co_return s.error().wrap("tls handshake");
    if (s.established()) break;
    if (!pending.empty()) continue;
    auto n = co_await raw->readSome(chunk);
    if (!n) co_return n.error().wrap("tls handshake");
    if (*n == 0) co_return unexpectedEofError().wrap("tls handshake");
    pending.assign(chunk.begin(), chunk.begin() + std::ptrdiff_t(*n));
    pos = 0;
  }
  if (pos > 0) pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(pos));
  co_return std::unique_ptr<SecureConn>(new TlsConn(std::move(raw), std::move(*session), std::move(pending)));
}

}  // namespace p2p::upgrader
