#include "p2p/mux/yamux_conn/yamux_connection.h"

#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/base/notifier.h"

namespace p2p::yamux {
namespace asio = boost::asio;

namespace {

Error connectionClosedError() { return Error("conn.closed", "connection closed"); }
Error streamResetError() { return Error("stream.reset", "stream reset"); }
Error streamClosedError() { return Error("stream.closed", "stream closed for writing"); }

class YamuxConnection;

class YamuxStream final : public Stream {
 public:
  YamuxStream(std::shared_ptr<YamuxConnection> conn, uint32_t id, Direction dir, const asio::any_io_executor& ex,
              std::shared_ptr<BufferBudget> budget)
      : conn_(conn), id_(id), dir_(dir), budget_(std::move(budget)), readable_(ex), writable_(ex) {}
  ~YamuxStream() override;

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Result<size_t>> writeSome(BytesView data) override;
  Task<Status> closeWrite() override;
  void reset() override;
  Task<Status> close() override;
  void setDeadline(std::optional<Clock::time_point> d) override { deadline_ = d; }
  const std::string& protocol() const override { return protocol_; }
  void setProtocol(std::string p) override { protocol_ = std::move(p); }
  Direction direction() const override { return dir_; }
  std::shared_ptr<Connection> connection() const override;

  // From the connection.
  void deliver(Bytes data) {
    if (discarding_) return consumeNow(data.size());
    if (data.empty()) return;
    if (budget_) {
      if (!budget_->reserve(data.size())) return reset();  // over the host's buffer limit
      held_ += data.size();
    }
    received_.push_back(std::move(data));
    readable_.notify();
  }
  void peerClosed() {
    peerFin_ = true;
    readable_.notify();
  }
  void wasReset() {
    reset_ = true;
    readable_.notify();
    writable_.notify();
  }
  void connectionEnded() { wasReset(); }
  void wakeWriter() { writable_.notify(); }
  uint32_t id() const { return id_; }

 private:
  void consumeNow(size_t n);
  // Gives buffered bytes back to the shared budget.
  void releaseHeld(size_t n) {
    n = std::min(n, held_);
    held_ -= n;
    if (budget_ && n) budget_->release(n);
  }
  std::weak_ptr<YamuxConnection> conn_;
  uint32_t id_;
  Direction dir_;
  std::shared_ptr<BufferBudget> budget_;
  size_t held_ = 0;  // bytes of received_ reserved in budget_
  std::string protocol_;
  std::deque<Bytes> received_;
  size_t frontPos_ = 0;
  bool peerFin_ = false, reset_ = false, writeClosed_ = false, discarding_ = false;
  std::optional<Clock::time_point> deadline_;
  Notifier readable_, writable_;
};

class YamuxConnection final : public Connection {
 public:
  YamuxConnection(asio::any_io_executor ex, std::unique_ptr<SecureConn> secure, Role role,
                  ConnectionInfo info, ConnectionOptions options)
      : ex_(ex),
        secure_(std::move(secure)),
        session_(role, Clock::now(), options.session),
        info_(std::move(info)),
        options_(std::move(options)),
        outputReady_(ex),
        acceptable_(ex),
        tick_(ex) {}

  void start(Bytes initialInput, Bytes initialOutput) {
    auto self = std::static_pointer_cast<YamuxConnection>(shared_from_this());
    pendingOutput_ = std::move(initialOutput);
    asio::co_spawn(ex_, [self, in = std::move(initialInput)]() mutable { return self->readLoop(std::move(in)); },
                   asio::detached);
    asio::co_spawn(ex_, [self] { return self->writeLoop(); }, asio::detached);
    asio::co_spawn(ex_, [self] { return self->tickLoop(); }, asio::detached);
  }

  const ConnectionInfo& info() const override { return info_; }

  Task<Result<std::shared_ptr<Stream>>> openStream(Context ctx) override {
    if (closed_) co_return connectionClosedError();
    if (session_.goAwayReceived()) co_return Error("conn.goaway", "peer is closing the connection");
    auto id = session_.openStream();
    if (!id) co_return id.error();
    auto s = std::make_shared<YamuxStream>(std::static_pointer_cast<YamuxConnection>(shared_from_this()), *id,
                                           Direction::Outbound, ex_, options_.buffers);
    streams_[*id] = s;
    kick();  // the SYN must go out even if the opener reads first
    co_return std::shared_ptr<Stream>(s);
  }

  Task<Result<std::shared_ptr<Stream>>> acceptStream() override {
    for (;;) {
      if (!backlog_.empty()) {
        auto s = backlog_.front();
        backlog_.pop_front();
        (void)session_.acknowledge(s->id());
        // The ACK is held for the handler's reply unless it is due now.
        if (session_.hasOutput()) kick();
        rearmTick();
        co_return std::shared_ptr<Stream>(s);
      }
      if (closed_) co_return connectionClosedError();
      co_await acceptable_.wait();
    }
  }

  void close() override {
    if (closed_) return;
    session_.goAway();
    beginClosing();
    // The write loop flushes the GoAway and then closes the socket.
  }
  // A peer that sent GoAway takes no new streams: for whoever picks a
  // connection to open one on, this one is as good as closed.
  bool isClosed() const override { return closed_ || closing_ || session_.goAwayReceived(); }
  size_t streamCount() const override { return session_.streamCount(); }

  // --- used by streams ---
  Session& session() { return session_; }
  void kick() { outputReady_.notify(); }
  // A held ACK may fall due before what the tick loop waits for.
  void rearmTick() {
    auto next = session_.nextDeadline();
    if (next && (!tickWaitsFor_ || *next < *tickWaitsFor_)) tick_.notify();
  }
  void forget(uint32_t id) { streams_.erase(id); }
  void drain(uint32_t id) { draining_.insert(id); }
  // Ends our side of the stream. js-libp2p's Yamux (8.x) takes the FIN flag
  // of a data frame before its payload and drops that payload, so the FIN
  // must travel on a frame of its own: while data is still queued it waits
  // for the write loop to take the last of it.
  Status closeWrite(uint32_t id) {
    if (session_.sendBufferSpace(id) >= options_.session.sendBufferLimit) return session_.closeWrite(id);
    if (!session_.hasStream(id)) return session_.closeWrite(id);
    finAfterData_.insert(id);
    return Status{};
  }
  bool ended() const { return closed_; }

 private:
  Task<void> readLoop(Bytes initial) {
    auto self = shared_from_this();  // keeps the connection alive while reading
    if (!initial.empty()) handle(session_.receive(initial, Clock::now()));
    Bytes().swap(initial);
    // The plaintext is read where the security layer decrypted it: this
    // loop holds no buffer of its own, and none at all while idle.
    while (!closed_) {
      auto data = co_await secure_->readView();
      if (!data || data->empty()) break;
      handle(session_.receive(*data, Clock::now()));
    }
    shutdown();
  }

  Task<void> writeLoop() {
    auto self = shared_from_this();
    if (!pendingOutput_.empty()) {
      auto st = co_await writeAll(*secure_, pendingOutput_);
      pendingOutput_.clear();
      if (!st) co_return shutdown();
      Bytes().swap(pendingOutput_);
    }
    OutputBatch batch;
    while (!closed_) {
      if (!session_.hasOutput()) {
        if (closing_ || session_.failed()) break;
        co_await outputReady_.wait();
        continue;
      }
      session_.gatherOutput(batch);
      for (auto& [id, w] : streams_)
        if (auto s = w.lock()) s->wakeWriter();
      // A FIN due now is a frame of its own, but it rides in the same
      // send as the data before it: one record and one system call for a
      // stream's answer and its end, not one each.
      if (sendDueFins()) session_.gatherOutput(batch);
      auto st = co_await secure_->writeGathered(batch.views());
      batch.clear();
      if (!st) break;
    }
    shutdown();
  }

  // Keepalive while open; once closing, the bound on the final flush (a
  // write stuck on a peer that does not read would otherwise hold the
  // connection forever).
  Task<void> tickLoop() {
    auto self = shared_from_this();
    while (!closed_) {
      auto next = closing_ ? std::optional(closingSince_ + options_.flushTimeout) : session_.nextDeadline();
      tickWaitsFor_ = next;
      co_await tick_.wait(next);
      tickWaitsFor_.reset();
      if (closed_) break;
      if (!next || Clock::now() < *next) continue;
      if (closing_) break;
      handle(session_.tick(Clock::now()));
    }
    shutdown();
  }

  void beginClosing() {
    if (!closing_) {
      closing_ = true;
      closingSince_ = Clock::now();
    }
    kick();
    tick_.notify();
  }

  // Queues the FINs whose streams' data has all been taken for sending;
  // they go out after it (see closeWrite).
  // Whether any FIN was queued.
  bool sendDueFins() {
    bool queued = false;
    for (auto it = finAfterData_.begin(); it != finAfterData_.end();) {
      if (!session_.hasStream(*it)) {
        it = finAfterData_.erase(it);
      } else if (session_.sendBufferSpace(*it) >= options_.session.sendBufferLimit) {
        queued = session_.closeWrite(*it).has_value() || queued;
        it = finAfterData_.erase(it);
      } else {
        ++it;
      }
    }
    return queued;
  }

  void handle(std::vector<Event> events) {
    for (auto& ev : events) {
      std::visit([this](auto& e) { on(e); }, ev);
    }
    kick();
    // Woken only for a sooner deadline: one that moved later (an answered
    // keepalive) costs at most one early wake-up of the tick loop, not a
    // wake-up for every batch received.
    rearmTick();
  }

  std::shared_ptr<YamuxStream> find(uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return nullptr;
    return it->second.lock();
  }

  void on(StreamOpened& e) {
    if (backlog_.size() >= options_.maxAcceptBacklog || closing_) {
      (void)session_.reset(e.id);
      return;
    }
    auto s = std::make_shared<YamuxStream>(std::static_pointer_cast<YamuxConnection>(shared_from_this()), e.id,
                                           Direction::Inbound, ex_, options_.buffers);
    streams_[e.id] = s;
    backlog_.push_back(s);
    acceptable_.notify();
  }
  void on(StreamData& e) {
    if (auto s = find(e.id)) s->deliver(std::move(e.data));
    else if (draining_.count(e.id)) (void)session_.consume(e.id, e.data.size(), Clock::now());
    else (void)session_.reset(e.id);
  }
  void on(StreamClosedByPeer& e) {
    if (auto s = find(e.id)) s->peerClosed();
    draining_.erase(e.id);
  }
  void on(StreamReset& e) {
    if (auto s = find(e.id)) s->wasReset();
    streams_.erase(e.id);
    draining_.erase(e.id);
  }
  void on(PingRtt&) {}
  void on(GoAwayReceived&) {}
  void on(SessionError&) { beginClosing(); }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    secure_->close();
    for (auto& [id, w] : streams_)
      if (auto s = w.lock()) s->connectionEnded();
    streams_.clear();
    backlog_.clear();
    acceptable_.notify();
    outputReady_.notify();
    tick_.notify();
    if (options_.onClosed) {
      auto cb = std::move(options_.onClosed);
      cb(*this);
    }
  }

  asio::any_io_executor ex_;
  std::unique_ptr<SecureConn> secure_;
  Session session_;
  ConnectionInfo info_;
  ConnectionOptions options_;
  Bytes pendingOutput_;
  std::unordered_map<uint32_t, std::weak_ptr<YamuxStream>> streams_;
  std::deque<std::shared_ptr<YamuxStream>> backlog_;
  std::unordered_set<uint32_t> draining_;  // closed by us, dropped by the app
  std::unordered_set<uint32_t> finAfterData_;  // closed by us, data still queued; at most one per stream
  bool closed_ = false, closing_ = false;
  Clock::time_point closingSince_{};
  Notifier outputReady_, acceptable_, tick_;
  std::optional<Clock::time_point> tickWaitsFor_;  // while the tick loop waits
};

YamuxStream::~YamuxStream() {
  releaseHeld(held_);
  // A stream dropped without being closed both ways is abandoned.
  auto c = conn_.lock();
  if (!c || c->ended()) return;
  c->forget(id_);
  if (!c->session().hasStream(id_) || reset_) return;
  if (writeClosed_) {
    // Closed by us: let the peer finish; what it still sends is dropped.
    // What came in unread is credited back too, or a peer that filled the
    // window before the drop would wait forever for room.
    if (!peerFin_) c->drain(id_);
    size_t unread = 0;
    for (auto& b : received_) unread += b.size();
    if (unread > frontPos_) (void)c->session().consume(id_, unread - frontPos_, Clock::now());
  } else {
    (void)c->session().reset(id_);
  }
  c->kick();
}

std::shared_ptr<Connection> YamuxStream::connection() const { return conn_.lock(); }

void YamuxStream::consumeNow(size_t n) {
  if (auto c = conn_.lock()) {
    (void)c->session().consume(id_, n, Clock::now());
    c->kick();
    c->rearmTick();
  }
}

Task<Result<size_t>> YamuxStream::readSome(std::span<uint8_t> buf) {
  for (;;) {
    if (!received_.empty()) {
      auto& front = received_.front();
      size_t k = std::min(buf.size(), front.size() - frontPos_);
      std::memcpy(buf.data(), front.data() + frontPos_, k);
      frontPos_ += k;
      if (frontPos_ == front.size()) {
        received_.pop_front();
        frontPos_ = 0;
      }
      consumeNow(k);
      releaseHeld(k);
      co_return k;
    }
    if (reset_) co_return streamResetError();
    if (peerFin_) co_return size_t(0);
    if (deadline_ && Clock::now() >= *deadline_) co_return contextDeadlineExceededError();
    co_await readable_.wait(deadline_);
  }
}

// Queues all of `data`, waiting for send-buffer room as the peer's window
// allows: a write returns less than everything only with an error, as
// callers framing messages (and other libp2p implementations) expect.
Task<Result<size_t>> YamuxStream::writeSome(BytesView data) {
  size_t done = 0;
  while (done < data.size()) {
    if (reset_) co_return streamResetError();
    if (writeClosed_) co_return streamClosedError();
    // Past the deadline nothing more is queued, even when the window has
    // room: a server must not send an answer it was no longer allowed to.
    if (deadline_ && Clock::now() >= *deadline_) co_return contextDeadlineExceededError();
    auto c = conn_.lock();
    if (!c || c->ended()) co_return connectionClosedError();
    auto n = c->session().write(id_, data.subspan(done));
    if (!n) co_return n.error();
    if (*n > 0) {
      done += *n;
      c->kick();
      continue;
    }
    c.reset();
    if (deadline_ && Clock::now() >= *deadline_) co_return contextDeadlineExceededError();
    co_await writable_.wait(deadline_);
  }
  co_return done;
}

Task<Status> YamuxStream::closeWrite() {
  if (reset_) co_return streamResetError();
  if (writeClosed_) co_return Status{};
  writeClosed_ = true;
  auto c = conn_.lock();
  if (!c || c->ended()) co_return connectionClosedError();
  auto st = c->closeWrite(id_);
  c->kick();
  co_return st;
}

void YamuxStream::reset() {
  if (reset_) return;
  reset_ = true;
  if (auto c = conn_.lock(); c && !c->ended()) {
    (void)c->session().reset(id_);
    c->forget(id_);
    c->kick();
  }
  readable_.notify();
  writable_.notify();
}

Task<Status> YamuxStream::close() {
  auto st = co_await closeWrite();
  // Whatever the peer still sends is read and dropped so its window moves.
  discarding_ = true;
  size_t pending = 0;
  for (auto& b : received_) pending += b.size();
  received_.clear();
  if (pending > frontPos_) consumeNow(pending - frontPos_);
  frontPos_ = 0;
  releaseHeld(held_);
  co_return st;
}

}  // namespace

std::shared_ptr<Connection> startYamuxConnection(asio::any_io_executor ex, std::unique_ptr<SecureConn> secure,
                                                 Role role, ConnectionInfo info, ConnectionOptions options,
                                                 Bytes initialInput, Bytes initialOutput) {
  auto c = std::make_shared<YamuxConnection>(ex, std::move(secure), role, std::move(info), std::move(options));
  c->start(std::move(initialInput), std::move(initialOutput));
  return c;
}

}  // namespace p2p::yamux
