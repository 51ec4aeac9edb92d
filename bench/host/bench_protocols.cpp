/*
 * Serves a byte-counting protocol and an echo protocol, and times both from the dialing side. The
 * end of a stream's input is the signal that drives them: the sink answers only once the dialer
 * has closed its writing side, and the echo stops there. The dialing functions build on small
 * helpers that borrow the stream by reference, so the caller holds it until they finish. Each
 * elapsed time is taken before the stream is closed, which keeps teardown out of the figures.
 */
#include "bench_protocols.h"

#include <charconv>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/base/context_await.h"
#include "p2p/host/basic/negotiated_stream.h"

namespace qiv::bench {

using namespace p2p;

namespace {

// The write size of peer.mjs's sink, so both dialers hand the muxer the
// same pieces.
constexpr size_t kChunk = 64 * 1024;
// A sink answer is a decimal count: 20 digits at most.
constexpr size_t kMaxAnswer = 32;

// Reads to the end of the stream; more than `limit` bytes is an error.
Task<Result<Bytes>> readToEnd(Stream& s, size_t limit) {
  Bytes out;
  uint8_t buf[256];
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    // Checked before the bytes are kept, so the result never grows past the limit. With a limit of
    // 0, one byte is already an error.
    if (out.size() + *n > limit) co_return fail("peer sent more than the " + std::to_string(limit) + " bytes expected");
    out.insert(out.end(), buf, buf + *n);
  }
}

// Writes in pieces of at most kChunk: 150000 bytes go out as 65536, 65536 and 18928. A total of 0
// writes nothing and only closes the writing side, without which the sink would keep waiting for
// more.
Task<Status> sendZeros(Stream& s, uint64_t total) {
  const Bytes zeros(kChunk);
  for (uint64_t left = total; left > 0;) {
    size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
    if (auto st = co_await writeAll(s, BytesView(zeros).first(n)); !st) co_return st.error();
    left -= n;
  }
  co_return co_await s.closeWrite();
}

Task<Result<uint64_t>> sinkExchange(Stream& s, uint64_t bytes) {
  if (auto st = co_await sendZeros(s, bytes); !st) co_return st.error().wrap("sink write");
  auto answer = co_await readToEnd(s, kMaxAnswer);
  if (!answer) co_return answer.error().wrap("sink answer");
  auto text = asText(*answer);
  uint64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The whole answer must be one number: "12a" stops the parse early, an empty answer has no
  // digits, and a count too large for 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    co_return fail("sink answered \"" + std::string(text) + "\"");
  co_return count;
}

Task<Status> roundTrip(Stream& s, BytesView message, std::span<uint8_t> buf) {
  if (auto st = co_await writeAll(s, message); !st) co_return st.error().wrap("echo write");
  // The echo may come back in several pieces, so reads go on until as many bytes have arrived as
  // were sent.
  for (size_t got = 0; got < message.size();) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return n.error().wrap("echo read");
    if (*n == 0) co_return fail("echo stream ended early");
    got += *n;
  }
  co_return Status{};
}

}  // namespace

Task<void> disconnect(host::Host& host, const PeerId& peer) {
  host.closePeer(peer);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  // Waits at most 200 times 5 ms, about one second, then returns even if the peer is still
  // connected.
  for (int i = 0; i < 200 && host.connectedness(peer) != host::Connectedness::NotConnected; ++i) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

host::StreamHandler sinkHandler() {
  // The lambda captures nothing; the coroutine keeps the stream alive through its own shared_ptr
  // parameter.
  return [](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(kChunk);
    uint64_t total = 0;
    for (;;) {
      auto n = co_await s->readSome(buf);
      if (!n) co_return s->reset();
      if (*n == 0) break;
      total += *n;
    }
    std::string answer = std::to_string(total);
    if (!co_await writeAll(*s, asBytes(answer))) co_return s->reset();
    (void)co_await s->close();
  };
}

host::StreamHandler echoHandler() {
  return [](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(kChunk);
    for (;;) {
      auto n = co_await s->readSome(buf);
      if (!n) co_return s->reset();
      if (*n == 0) break;
      if (!co_await writeAll(*s, BytesView(buf).first(*n))) co_return s->reset();
    }
    (void)co_await s->close();
  };
}

Task<Result<Clock::duration>> sinkOnce(host::Host& host, Context ctx, PeerId peer, uint64_t bytes) {
  auto s = co_await host.newStream(ctx, peer, host::only(kSinkProtocol));
  if (!s) co_return s.error().wrap("sink stream");
  // Started once the stream is open, so a dial made by newStream isn't counted.
  auto started = Clock::now();
  auto count = co_await underContext<uint64_t>(ctx, sinkExchange(**s, bytes));
  auto elapsed = Clock::now() - started;
  if (!count) {
    (*s)->reset();
    co_return count.error();
  }
  (void)co_await (*s)->close();
  if (*count != bytes) co_return fail("sink counted " + std::to_string(*count) + " of " + std::to_string(bytes) + " bytes");
  co_return elapsed;
}

Task<Result<Clock::duration>> dialEchoOnce(host::Host& host, Context ctx, PeerId peer) {
  const uint8_t byte[1] = {'x'};
  uint8_t buf[16];
  // Started before newStream, unlike in sinkOnce, because here the dial is part of what is
  // measured.
  auto started = Clock::now();
  auto s = co_await host.newStream(ctx, peer, host::only(kEchoProtocol));
  if (!s) co_return s.error().wrap("dial and echo stream");
  (*s)->setDeadline(ctx.deadline());
  auto echoed = co_await roundTrip(**s, byte, buf);
  auto elapsed = Clock::now() - started;
  // Closed only after the echo: see the header on why not at once.
  if (echoed) {
    // After our end goes out the peer should only close: the limit of 0 turns any further byte
    // into an error.
    if (auto st = co_await (*s)->closeWrite(); !st) echoed = st.error();
    else if (auto rest = co_await readToEnd(**s, 0); !rest) echoed = rest.error();
  }
  if (!echoed) (*s)->reset();
  else (void)co_await (*s)->close();
  // Runs after a failed echo too, so the next call doesn't reuse this connection.
  co_await disconnect(host, peer);
  if (!echoed) co_return echoed.error();
  co_return elapsed;
}

Task<Result<std::vector<Clock::duration>>> echoRoundTrips(host::Host& host, Context ctx, PeerId peer, size_t warmup,
                                                          size_t count, size_t size) {
  auto s = co_await host.newStream(ctx, peer, host::only(kEchoProtocol));
  if (!s) co_return s.error().wrap("echo stream");
  (*s)->setDeadline(ctx.deadline());
  const Bytes message(size, 'a');
  // At least 4096 bytes even for tiny messages, and as large as the message above that, so one
  // read can take a whole echo.
  Bytes buf(std::max<size_t>(size, 4096));
  std::vector<Clock::duration> times;
  for (size_t i = 0; i < warmup + count; ++i) {
    auto started = Clock::now();
    if (auto st = co_await roundTrip(**s, message, buf); !st) {
      (*s)->reset();
      co_return st.error();
    }
    // With warmup 10 and count 100, rounds 0 to 9 run untimed and rounds 10 to 109 give the 100
    // results.
    if (i >= warmup) times.push_back(Clock::now() - started);
  }
  (void)co_await (*s)->close();
  co_return times;
}

}  // namespace qiv::bench
