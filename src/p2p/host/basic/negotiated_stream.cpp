#include "p2p/host/basic/negotiated_stream.h"

#include <algorithm>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/base/context_await.h"
#include "p2p/base/notifier.h"

#include "p2p/multistream/async_negotiation.h"

namespace p2p::host {
namespace {

// A stream with bytes to serve before the inner stream's, and optionally a
// pending lazy proposal whose answer comes first, or (inbound) our agreeing
// answer still to be sent ahead of our first bytes.
class NegotiatedStream final : public Stream {
 public:
  NegotiatedStream(std::shared_ptr<Stream> inner, Bytes prefix, std::optional<multistream::Dialer> pending,
                   Bytes unsentAnswer = {})
      : inner_(std::move(inner)),
        prefix_(std::move(prefix)),
        unsentAnswer_(std::move(unsentAnswer)),
        pending_(std::move(pending)) {}

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    if (auto st = co_await awaitAnswer(); !st) co_return st.error();
    if (pos_ < prefix_.size()) {
      size_t k = std::min(buf.size(), prefix_.size() - pos_);
      std::copy_n(prefix_.begin() + std::ptrdiff_t(pos_), k, buf.begin());
      pos_ += k;
      if (pos_ == prefix_.size()) Bytes().swap(prefix_), pos_ = 0;
      co_return k;
    }
    // About to wait for the dialer: it may be waiting for our answer.
    if (auto st = co_await sendAnswer(); !st) co_return st.error();
    co_return co_await inner_->readSome(buf);
  }
  Task<Result<size_t>> writeSome(BytesView data) override {
    if (auto st = co_await sendAnswer(); !st) co_return st.error();
    co_return co_await inner_->writeSome(data);
  }
  // Our end of the stream goes out only once the listener has answered the
  // proposal: js-libp2p's listener, when the end arrives while it is still
  // answering, drops the data sent with the proposal and resets the
  // stream. A request waits for that answer anyway.
  Task<Status> closeWrite() override {
    if (auto st = co_await awaitAnswer(); !st) co_return st;
    if (auto st = co_await sendAnswer(); !st) co_return st;
    co_return co_await inner_->closeWrite();
  }
  void reset() override { inner_->reset(); }
  Task<Status> close() override {
    if (auto st = co_await awaitAnswer(); !st) {
      inner_->reset();
      co_return st;
    }
    if (auto st = co_await sendAnswer(); !st) {
      inner_->reset();
      co_return st;
    }
    co_return co_await inner_->close();
  }
  void setDeadline(std::optional<Clock::time_point> d) override {
    deadline_ = d;
    inner_->setDeadline(d);
  }
  const std::string& protocol() const override { return inner_->protocol(); }
  void setProtocol(std::string p) override { inner_->setProtocol(std::move(p)); }
  Direction direction() const override { return inner_->direction(); }
  std::shared_ptr<Connection> connection() const override { return inner_->connection(); }

 private:
  // Our agreeing answer, held back so that it leaves with our first bytes
  // (one frame, one packet, one wake-up of the dialer, which already sent
  // its request and waits for the reply anyway).
  Task<Status> sendAnswer() {
    if (unsentAnswer_.empty()) co_return Status{};
    Bytes answer;
    answer.swap(unsentAnswer_);
    co_return co_await writeAll(*inner_, answer);
  }

  // Reads the answer to a lazy proposal (if any is pending) and keeps what
  // follows it for readSome. A read and a close may both need it at once:
  // the second waits for the first.
  Task<Status> awaitAnswer() {
    if (answerError_) co_return *answerError_;
    if (!pending_) co_return Status{};
    if (answering_) {
      if (!answered_) answered_.emplace(co_await boost::asio::this_coro::executor);
      while (answering_) {
        if (deadline_ && Clock::now() >= *deadline_) co_return contextDeadlineExceededError();
        co_await answered_->wait(deadline_);
      }
      if (answerError_) co_return *answerError_;
      co_return Status{};
    }
    answering_ = true;
    // Cleared however this ends (an error, or the caller's cancellation).
    struct Done {
      NegotiatedStream* s;
      ~Done() {
        s->answering_ = false;
        if (s->answered_) s->answered_->notify();
      }
    } done{this};
    auto agreed = co_await multistream::readAnswers(*inner_, *pending_);
    auto tried = pending_->tried();
    pending_.reset();
    if (!agreed) {
      inner_->reset();
      answerError_ = agreed.error().id == multistream::kErrNotSupported ? protocolNotSupportedError(tried)
                                                                         : agreed.error();
      co_return *answerError_;
    }
    append(prefix_, agreed->leftover);
    co_return Status{};
  }

  std::shared_ptr<Stream> inner_;
  Bytes prefix_;
  size_t pos_ = 0;
  Bytes unsentAnswer_;
  std::optional<multistream::Dialer> pending_;
  bool answering_ = false;
  std::optional<Error> answerError_;  // the negotiation failed for good
  std::optional<Notifier> answered_;  // made when a second caller waits
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

Error protocolNotSupportedError(const std::vector<std::string>& tried) {
  std::string list;
  for (const auto& p : tried) list += (list.empty() ? "" : ", ") + p;
  return Error("protocol.not_supported", "protocols not supported: [" + list + "]");
}

Task<Result<std::shared_ptr<Stream>>> selectProtocol(std::shared_ptr<Stream> s,
                                                     const std::vector<std::string>& protocols) {
  bool lazy = protocols.size() == 1;
  auto dialer = multistream::Dialer::create(protocols, lazy ? multistream::Dialer::Mode::Lazy
                                                            : multistream::Dialer::Mode::Negotiate);
  if (!dialer) co_return dialer.error();
  auto first = dialer->start();
  if (auto st = co_await writeAll(*s, first.output); !st) {
    s->reset();
    co_return st.error();
  }
  if (lazy) {
    s->setProtocol(protocols.front());
    co_return std::shared_ptr<Stream>(std::make_shared<NegotiatedStream>(s, Bytes{}, std::move(*dialer)));
  }
  auto agreed = co_await multistream::readAnswers(*s, *dialer);
  if (!agreed) {
    s->reset();
    if (agreed.error().id == multistream::kErrNotSupported) co_return protocolNotSupportedError(protocols);
    co_return agreed.error();
  }
  s->setProtocol(agreed->protocol);
  if (agreed->leftover.empty()) co_return s;
  co_return std::shared_ptr<Stream>(std::make_shared<NegotiatedStream>(s, std::move(agreed->leftover), std::nullopt));
}

Task<Result<std::shared_ptr<Stream>>> selectProtocol(Context ctx, std::shared_ptr<Stream> s,
                                                     const std::vector<std::string>& protocols) {
  if (ctx.done()) {
    s->reset();
    co_return ctx.err();
  }
  if (protocols.size() != 1) co_return co_await underContext<std::shared_ptr<Stream>>(ctx, selectProtocol(s, protocols));
  // Racing the lazy proposal against the context in a parallel group would
  // suspend this coroutine before the proposal is queued, and the
  // connection would send the stream's opening on its own. The queueing
  // can only wait for send-buffer room, and that wait ends at the stream's
  // deadline or at a reset, so those carry the context instead.
  auto ex = co_await boost::asio::this_coro::executor;
  s->setDeadline(ctx.deadline());
  std::weak_ptr<Stream> weak = s;
  // Cancellation may come from any thread; the stream is touched only on
  // its executor.
  auto onCancel = ctx.onCancel([weak, ex] {
    boost::asio::post(ex, [weak] {
      if (auto st = weak.lock()) st->reset();
    });
  });
  auto selected = co_await selectProtocol(s, protocols);
  onCancel.reset();
  s->setDeadline(std::nullopt);
  if (ctx.done()) {
    if (selected) (*selected)->reset();
    co_return ctx.err();
  }
  co_return selected;
}

Task<Result<Accepted>> acceptProtocol(std::shared_ptr<Stream> s, const std::vector<std::string>& supported) {
  auto listener = multistream::Listener::create(supported);
  if (!listener) co_return listener.error();
  auto agreed = co_await multistream::answerProposals(*s, *listener, listener->start().output, true);
  if (!agreed) co_return agreed.error();
  s->setProtocol(agreed->protocol);
  // A dialer that sent its first bytes with its proposal did not wait for
  // our answer, so the answer can wait for our reply and share its frame.
  // One that sent nothing yet may be waiting for it: it goes now.
  if (agreed->leftover.empty()) {
    if (auto st = co_await writeAll(*s, agreed->unsent); !st) co_return st.error();
    co_return Accepted{agreed->protocol, s};
  }
  co_return Accepted{agreed->protocol, std::make_shared<NegotiatedStream>(s, std::move(agreed->leftover),
                                                                          std::nullopt, std::move(agreed->unsent))};
}

Task<void> refuseStream(std::shared_ptr<Stream> s) {
  // A reset may throw away what is not sent yet (QUIC's RESET_STREAM does
  // by design), so the end goes out behind the answers first and the reset
  // waits for the dialer, which resets or closes on a refusal. Whatever it
  // still sends is read and dropped, up to a bound.
  constexpr size_t kMaxDrained = 64 * 1024;
  if (co_await s->closeWrite()) {
    Bytes sink(4096);
    for (size_t drained = 0; drained < kMaxDrained;) {
      auto n = co_await s->readSome(sink);
      if (!n || *n == 0) break;
      drained += *n;
    }
  }
  s->reset();
}

}  // namespace p2p::host
