/*
 * Wraps a raw connection so that its reads run against a deadline until the first byte arrives.
 * One flag, set by the first read that returns data, switches the wrapper to plain forwarding;
 * writes and addresses are forwarded from the start.
 */
#include "p2p/net/upgrader/first_bytes_limit.h"

#include "p2p/base/context_await.h"

namespace p2p::upgrader {
namespace {

class FirstBytesConn final : public RawConn {
 public:
  FirstBytesConn(std::unique_ptr<RawConn> inner, Clock::time_point deadline)
      : inner_(std::move(inner)), limit_(Context::background().withDeadline(deadline)) {}

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    if (spoke_) co_return co_await inner_->readSome(buf);
    auto n = co_await underContext<size_t>(limit_, inner_->readSome(buf));
    // The deadline is looked at after a failed read alone: bytes that did arrive still count, and
    // an error before the deadline is passed on unchanged.
    if (!n && limit_.done()) co_return Error(kSilentDialerId, "the dialer sent nothing in time");
    // A read of zero bytes does not count as speaking.
    if (n && *n > 0) spoke_ = true;
    co_return n;
  }
  Task<Result<size_t>> writeSome(BytesView data) override { return inner_->writeSome(data); }
  // Before the first bytes the read itself waits, under the deadline.
  Task<Status> waitReadable() override {
    if (!spoke_) co_return Status{};
    co_return co_await inner_->waitReadable();
  }
  // False until the first byte, which steers callers to readSome: tryReadSome neither checks the
  // deadline nor sets the flag.
  bool canTryIo() const override { return spoke_ && inner_->canTryIo(); }
  std::optional<Result<size_t>> tryReadSome(std::span<uint8_t> buf) override { return inner_->tryReadSome(buf); }
  std::optional<Result<size_t>> tryWriteSome(BytesView data) override { return inner_->tryWriteSome(data); }
  void close() override { inner_->close(); }
  const Multiaddr& localAddr() const override { return inner_->localAddr(); }
  const Multiaddr& remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  std::unique_ptr<RawConn> inner_;
  Context limit_;
  bool spoke_ = false;
};

}  // namespace

std::unique_ptr<RawConn> withFirstBytesDeadline(std::unique_ptr<RawConn> raw, Clock::time_point deadline) {
  return std::make_unique<FirstBytesConn>(std::move(raw), deadline);
}

}  // namespace p2p::upgrader
