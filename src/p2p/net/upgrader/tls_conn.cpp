#include "p2p/net/upgrader/tls_conn.h"

#include <cstring>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "p2p/base/buffer_pool.h"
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

// Over a connection that can be read and written without waiting (TCP),
// OpenSSL reads records straight into its record buffer and sends them
// from its own; the plaintext is lent out of a pooled buffer, which goes
// back to the pool when the connection is idle. Otherwise ciphertext is
// read into a second pooled buffer and lent to OpenSSL, which copies it
// into its record buffer. Writes hand OpenSSL each record's plaintext
// where it lies when it lies in one piece.
class TlsConn final : public SecureConn, private tls::TlsTransport {
 public:
  TlsConn(std::unique_ptr<RawConn> raw, std::unique_ptr<tls::TlsSession> s, Bytes pending)
      : raw_(std::move(raw)), s_(std::move(s)), pending_(std::move(pending)), key_(*s_->remoteKey()) {
    direct_ = raw_->canTryIo();
    if (direct_) s_->useTransport(this);
  }
  ~TlsConn() override {
    s_->useTransport(nullptr);
    raw_->close();
  }

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    auto v = co_await readView();
    if (!v) co_return v.error();
    size_t k = std::min(buf.size(), v->size());
    if (k > 0) std::memcpy(buf.data(), v->data(), k);
    lentBack_ = v->size() - k;
    co_return k;
  }

  Task<Result<BytesView>> readView() override {
    if (lentBack_ > 0) {
      BytesView rest = plain_.last(lentBack_);
      lentBack_ = 0;
      co_return rest;
    }
    if (direct_) co_return co_await readViewDirect();
    for (;;) {
      if (auto st = feedPending(*s_, pending_, pendingPos_); !st) co_return st.error();
      if (!out_) out_ = PooledBuffer::take();
      // As many records as are here, into one view.
      BytesView cipher(in_.data() + begin_, end_ - begin_);
      Drained d = drain([&](std::span<uint8_t> out) { return s_->readPlaintext(out, cipher); });
      begin_ = end_ - cipher.size();
      if (s_->hasCiphertextToSend()) {  // e.g. a key update answer or an alert
        takeOutput();
        if (auto st = co_await flush(); !st) co_return st.error();
      }
      if (auto out = handOut(d)) co_return std::move(*out);
      if (!pending_.empty()) continue;
      if (begin_ == end_) {
        // Nothing partial here (OpenSSL keeps a partial record itself):
        // no buffer is held while waiting.
        in_.release();
        out_.release();
        begin_ = end_ = 0;
        if (auto st = co_await raw_->waitReadable(); !st) co_return st.error();
        in_ = PooledBuffer::take();
      } else if (end_ == in_.size()) {
        std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      auto read = co_await raw_->readSome(in_.span().subspan(end_));
      if (!read) co_return read.error();
      if (*read == 0) {
        s_->feedEndOfInput();
        continue;
      }
      end_ += *read;
    }
  }

  // One pass over the records the session holds: the plaintext now in
  // out_, and how the last read ended (0 when it wants more ciphertext).
  struct Drained {
    size_t got = 0;
    Result<size_t> last = size_t(0);
  };
  template <typename ReadInto>
  Drained drain(ReadInto readInto) {
    Drained d;
    while (d.got < out_.size()) {
      d.last = readInto(out_.span().subspan(d.got));
      if (!d.last || *d.last == 0) break;
      d.got += *d.last;
    }
    return d;
  }

  // What a pass hands out: the plaintext; a failure or the end comes
  // again with the next read, after the plaintext before it. Nothing to
  // hand out yet: the caller reads on. (Plain code, not a coroutine: it
  // runs on every read.)
  std::optional<Result<BytesView>> handOut(const Drained& d) {
    if (d.got > 0) {
      plain_ = BytesView(out_.data(), d.got);
      return Result<BytesView>(plain_);
    }
    if (!d.last) {
      if (d.last.error() == eofError()) return Result<BytesView>(BytesView());
      return Result<BytesView>(d.last.error());
    }
    return std::nullopt;
  }


  // The same over the transport itself: OpenSSL reads until the socket
  // has nothing, and a read that finds nothing waits for it.
  Task<Result<BytesView>> readViewDirect() {
    for (;;) {
      if (auto st = feedPending(*s_, pending_, pendingPos_); !st) co_return st.error();
      if (!out_) out_ = PooledBuffer::take();
      Drained d = drain([&](std::span<uint8_t> out) { return s_->readPlaintext(out); });
      if (s_->hasCiphertextToSend()) {  // e.g. a key update answer or an alert
        takeOutput();
        if (auto st = co_await flush(); !st) co_return st.error();
      }
      if (auto out = handOut(d)) co_return std::move(*out);
      if (!pending_.empty()) continue;
      out_.release();
      if (auto st = co_await raw_->waitReadable(); !st) co_return st.error();
    }
  }

  std::optional<Result<size_t>> tryRead(std::span<uint8_t> buf) override { return raw_->tryReadSome(buf); }
  // Nothing goes past ciphertext still on its way to the socket.
  std::optional<Result<size_t>> tryWrite(BytesView data) override {
    if (writing_ || !outbox_.empty()) return std::nullopt;
    return raw_->tryWriteSome(data);
  }

  Task<Result<size_t>> writeSome(BytesView data) override {
    BytesView one[] = {data};
    auto st = co_await writeGathered(one);
    if (!st) co_return st.error();
    co_return data.size();
  }

  // Records fall where one write of the joined parts puts them: every
  // kRecord bytes from the start.
  Task<Status> writeGathered(std::span<const BytesView> parts) override {
    size_t part = 0, offset = 0;
    PooledBuffer staging;
    for (;;) {
      while (part < parts.size() && offset == parts[part].size()) ++part, offset = 0;
      if (part == parts.size()) break;
      // The next record's plaintext: in place if one part holds it all.
      BytesView record;
      if (parts[part].size() - offset >= kRecord) {
        record = parts[part].subspan(offset, kRecord);
        offset += kRecord;
      } else {
        if (!staging) staging = PooledBuffer::take();
        size_t filled = 0;
        while (filled < kRecord && part < parts.size()) {
          size_t k = std::min(kRecord - filled, parts[part].size() - offset);
          if (k > 0) std::memcpy(staging.data() + filled, parts[part].data() + offset, k);
          filled += k;
          offset += k;
          if (offset == parts[part].size()) ++part, offset = 0;
        }
        record = BytesView(staging.data(), filled);
      }
      for (size_t done = 0; done < record.size();) {
        auto n = s_->writePlaintext(record.subspan(done));
        if (!n) co_return n.error();
        done += *n;
        // Held back by a full socket (sent directly otherwise): wait for
        // room before encrypting more, which would only queue up here.
        if (*n == 0 || outboxFull() || (direct_ && s_->hasCiphertextToSend())) {
          takeOutput();
          if (auto st = co_await flushAsWriter(); !st) co_return st;
        }
      }
    }
    takeOutput();
    co_return co_await flushAsWriter();
  }

  const PeerId& remotePeer() const override { return s_->remotePeer(); }
  const crypto::PublicKey& remoteKey() const override { return key_; }
  const std::optional<std::string>& inlinedMuxer() const override { return s_->muxer(); }
  const std::string& securityProtocol() const override { return protocol_; }
  const Multiaddr& localAddr() const override { return raw_->localAddr(); }
  const Multiaddr& remoteAddr() const override { return raw_->remoteAddr(); }
  Task<Status> waitReadable() override {
    if (lentBack_ > 0 || begin_ != end_ || !pending_.empty() || s_->hasBufferedInput()) co_return Status{};
    co_return co_await raw_->waitReadable();
  }
  void close() override { raw_->close(); }

 private:
  static constexpr size_t kRecord = 16 * 1024;  // TLS's largest record plaintext

  bool outboxFull() const { return outbox_.size() >= tls::TlsSession::kMaxPendingOutput; }
  void takeOutput() {
    if (outbox_.empty()) outbox_ = s_->takeCiphertextToSend();
    else append(outbox_, s_->takeCiphertextToSend());
  }
  // A reader may be sending: wait for it, so the outbox stays bounded.
  Task<Status> flushAsWriter() {
    while (writing_) {
      if (!drained_) drained_.emplace(co_await boost::asio::this_coro::executor);
      co_await drained_->wait();
    }
    co_return co_await flush();
  }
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
  bool direct_ = false;  // OpenSSL moves ciphertext through raw_ itself
  Bytes outbox_;
  bool writing_ = false;
  std::optional<Notifier> drained_;  // wakes a writer waiting on a reader's send
  Bytes pending_;  // ciphertext that came with the handshake, fed first
  size_t pendingPos_ = 0;
  PooledBuffer in_;   // ciphertext from begin_ to end_, lent to OpenSSL
  size_t begin_ = 0, end_ = 0;
  PooledBuffer out_;  // the plaintext last lent out
  BytesView plain_;
  size_t lentBack_ = 0;  // its tail a short readSome() left over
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
