/*
 * Runs the ping state machines over the host's streams. The registered handler echoes until the
 * peer ends the stream, an operation fails or the idle deadline passes; pingPeer opens a stream,
 * sends one random payload and reads until the whole echo is in, then closes the stream if it
 * matched and resets it if the exchange failed.
 */
#include "p2p/protocols/ping/ping_service.h"

#include "p2p/base/context_await.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/protocols/ping/ping.h"

namespace p2p::ping {
namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);

Task<void> servePing(std::shared_ptr<Stream> s) {
  Echoer echo;
  uint8_t buf[kPayloadSize];
  for (;;) {
    // A peer that stops pinging for long is gone; the stream is freed.
    s->setDeadline(Clock::now() + kIdleTimeout);
    auto n = co_await s->readSome(buf);
    if (!n) co_return s->reset();
    // A read of zero bytes is the peer's end of stream, the normal way out; an incomplete payload
    // is dropped.
    if (*n == 0) break;
    Bytes back = echo.receive(BytesView(buf, *n));
    if (!back.empty()) {
      if (auto st = co_await writeAll(*s, back); !st) co_return s->reset();
    }
  }
  (void)co_await s->close();
}

// The weak pointer keeps the service from holding the host alive; once the host is gone, stop has
// nothing to remove.
class PingService final : public host::Service {
 public:
  explicit PingService(std::weak_ptr<host::Host> host) : host_(std::move(host)) {}
  void stop() override {
    if (auto h = host_.lock()) h->removeStreamHandler(std::string(kProtocolId));
  }

 private:
  std::weak_ptr<host::Host> host_;
};

}  // namespace

std::shared_ptr<host::Service> startService(const std::shared_ptr<host::Host>& host) {
  host->setStreamHandler(std::string(kProtocolId), servePing);
  return std::make_shared<PingService>(host);
}

Task<Result<Clock::duration>> pingPeer(host::Host& host, Context ctx, PeerId peer) {
  auto s = co_await host.newStream(ctx, peer, host::only(kProtocolId));
  if (!s) co_return s.error();
  auto payload = randomPayload();
  if (!payload) co_return payload.error();
  Pinger pinger;
  // The lambda captures nothing because captures would live in the lambda object, not in the
  // coroutine's frame. The stream and payload are copied into the frame, but pinger is a reference
  // and must outlive the task.
  auto work = [](std::shared_ptr<Stream> s, Pinger& pinger, Payload payload) -> Task<Result<Clock::duration>> {
    auto out = pinger.send(payload, Clock::now());
    if (auto st = co_await writeAll(*s, out); !st) co_return st.error();
    uint8_t buf[kPayloadSize];
    for (;;) {
      auto n = co_await s->readSome(buf);
      if (!n) co_return n.error();
      // Unlike in servePing, the end of the stream is an error here, since the echo is still
      // incomplete.
      if (*n == 0) co_return unexpectedEofError().wrap("ping");
      auto r = pinger.receive(BytesView(buf, *n), Clock::now());
      if (!r) co_return r.error();
      if (*r) co_return **r;
    }
  };
  auto rtt = co_await underContext<Clock::duration>(ctx, work(*s, pinger, *payload));
  if (rtt) (void)co_await (*s)->close();
  else (*s)->reset();
  co_return rtt;
}

}  // namespace p2p::ping
