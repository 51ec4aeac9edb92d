// Ping: answer every peer's pings; measure a round trip on request.
#include "p2p/base/context_await.h"
#include "p2p/host/basic/host_impl.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "p2p/protocols/ping/ping.h"

namespace p2p::host {
namespace {
// Both ends of ping are loops over short reads: servePing feeds what arrives to an echoer and
// writes back what it yields, while pingOnce sends one random payload and reads until its pinger
// reports a duration.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
}

void Host::Impl::registerPing() {
  // The handler is stored in this Impl, so a strong pointer would keep the host alive through
  // itself; the lock holds it only while a stream is served.
  std::weak_ptr<Impl> weak = weak_from_this();
  handlers[std::string(ping::kProtocolId)] = [weak](std::shared_ptr<Stream> s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->servePing(s);
  };
}

Task<void> Host::Impl::servePing(std::shared_ptr<Stream> s) {
  ping::Echoer echo;
  uint8_t buf[ping::kPayloadSize];
  for (;;) {
    // A peer that stops pinging for long is gone; the stream is freed.
    s->setDeadline(Clock::now() + kIdleTimeout);
    // The deadline set above also covers the echo's write.
    auto n = co_await s->readSome(buf);
    if (!n) co_return s->reset();
    if (*n == 0) break;
    Bytes back = echo.receive(BytesView(buf, *n));
    if (!back.empty()) {
      if (auto st = co_await writeAll(*s, back); !st) co_return s->reset();
    }
  }
  (void)co_await s->close();
}

Task<Result<Clock::duration>> Host::Impl::pingOnce(Context ctx, PeerId peer) {
  auto self = shared_from_this();
  auto s = co_await newStream(ctx, peer, only(ping::kProtocolId));
  if (!s) co_return s.error();
  auto payload = ping::randomPayload();
  if (!payload) co_return payload.error();
  ping::Pinger pinger;
  auto work = [](std::shared_ptr<Stream> s, ping::Pinger& pinger, ping::Payload payload) -> Task<Result<Clock::duration>> {
    auto out = pinger.send(payload, Clock::now());
    if (auto st = co_await writeAll(*s, out); !st) co_return st.error();
    uint8_t buf[ping::kPayloadSize];
    for (;;) {
      auto n = co_await s->readSome(buf);
      if (!n) co_return n.error();
      // Unlike in servePing, an end here is an error, since the echo is still owed.
      if (*n == 0) co_return unexpectedEofError().wrap("ping");
      auto r = pinger.receive(BytesView(buf, *n), Clock::now());
      if (!r) co_return r.error();
      // An empty optional means the echo is not complete yet, so reading goes on.
      if (*r) co_return **r;
    }
  };
  auto rtt = co_await underContext<Clock::duration>(ctx, work(*s, pinger, *payload));
  // After a failure or an ended context the echo may still be outstanding, so the stream is reset
  // instead of closed.
  if (rtt) (void)co_await (*s)->close();
  else (*s)->reset();
  co_return rtt;
}

}  // namespace p2p::host
