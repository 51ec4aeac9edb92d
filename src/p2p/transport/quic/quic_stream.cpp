#include "p2p/transport/quic/quic_stream.h"

#include <cstring>

#include "p2p/transport/quic/quic_conn.h"

namespace p2p::quic {
namespace {

Error streamResetError() { return Error("stream.reset", "stream reset"); }
Error streamClosedError() { return Error("stream.closed", "stream closed for writing"); }
Error connectionClosedError() { return Error("conn.closed", "connection closed"); }

}  // namespace

QuicStream::QuicStream(std::shared_ptr<QuicConn> conn, std::shared_ptr<StreamState> state)
    : conn_(conn), s_(std::move(state)) {}

QuicStream::~QuicStream() {
  if (auto c = live()) c->streamDropped(s_);
}

std::shared_ptr<QuicConn> QuicStream::live() const {
  auto c = conn_.lock();
  if (!c || c->ended()) return nullptr;
  return c;
}

std::shared_ptr<Connection> QuicStream::connection() const { return conn_.lock(); }

Task<Result<size_t>> QuicStream::readSome(std::span<uint8_t> buf) {
  for (;;) {
    if (s_->unread > 0) {
      size_t k = s_->takeReceived(buf);
      if (auto c = live()) c->consumed(*s_, k);
      co_return k;
    }
    if (s_->reset || s_->peerReset) co_return streamResetError();
    if (s_->peerFin) co_return size_t(0);
    if (s_->connectionGone) {
      auto c = conn_.lock();
      co_return c ? c->endError() : connectionClosedError();
    }
    if (deadline_ && Clock::now() >= *deadline_) co_return contextDeadlineExceededError();
    // Lends `buf` while waiting, so arriving data is copied into it
    // directly; taken back however the wait ends, the frame's destruction
    // included, since the buffer is the caller's.
    struct Lent {
      StreamState& s;
      bool mine;  // a second reader at once waits without lending
      Lent(StreamState& s, std::span<uint8_t> buf) : s(s), mine(s.readerBuf.empty()) {
        if (mine) s.readerBuf = buf;
      }
      size_t take() {
        size_t k = mine ? s.readerFilled : 0;
        if (mine) s.readerBuf = {}, s.readerFilled = 0, mine = false;
        return k;
      }
      ~Lent() { take(); }
    } lent(*s_, buf);
    co_await s_->readable.wait(deadline_);
    if (size_t k = lent.take()) {
      if (auto c = live()) c->consumed(*s_, k);
      co_return k;
    }
  }
}

// Takes all of `data`, waiting for send-buffer room as the peer
// acknowledges: less than everything only comes with an error.
Task<Result<size_t>> QuicStream::writeSome(BytesView data) {
  size_t done = 0;
  while (done < data.size()) {
    if (s_->reset || s_->writeStopped) co_return streamResetError();
    if (s_->finQueued) co_return streamClosedError();
    // Past the deadline nothing more is queued, room or not.
    if (deadline_ && Clock::now() >= *deadline_) co_return contextDeadlineExceededError();
    auto c = live();
    if (!c) {
      auto dead = conn_.lock();
      co_return dead ? dead->endError() : connectionClosedError();
    }
    size_t limit = c->sendBufferLimit();
    if (s_->buffered() < limit) {
      size_t n = std::min(data.size() - done, limit - s_->buffered());
      s_->append(data.subspan(done, n));
      done += n;
      c->queueSend(*s_);
      continue;
    }
    c.reset();
    if (deadline_ && Clock::now() >= *deadline_) co_return contextDeadlineExceededError();
    co_await s_->writable.wait(deadline_);
  }
  co_return done;
}

Task<Status> QuicStream::closeWrite() {
  if (s_->reset || s_->writeStopped) co_return streamResetError();
  if (s_->finQueued) co_return Status{};
  auto c = live();
  if (!c) co_return connectionClosedError();
  s_->finQueued = true;
  c->queueSend(*s_);
  co_return Status{};
}

void QuicStream::reset() {
  if (s_->reset) return;
  s_->reset = true;
  if (auto c = live()) c->resetStream(*s_);
  s_->readable.notify();
  s_->writable.notify();
}

Task<Status> QuicStream::close() {
  auto st = co_await closeWrite();
  // Whatever the peer still sends is dropped, its credit given back.
  s_->discarding = true;
  size_t pending = s_->dropReceived();
  if (auto c = live(); c && pending) c->consumed(*s_, pending);
  co_return st;
}

}  // namespace p2p::quic
