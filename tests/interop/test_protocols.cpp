/*
 * Serves the echo and sink protocols on our host and drives them against a peer, moving data in
 * chunks of 64 KiB. The end of the stream is the only message boundary: a side closes its writing
 * half to say it is done, and the other reads until a read returns zero bytes. The handlers share
 * one ServedCounts and touch it only when a stream has ended or failed. The client functions open
 * a fresh stream per call and reset it when a transfer fails.
 */
#include "test_protocols.h"

#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/base/context_await.h"
#include "p2p/host/basic/negotiated_stream.h"

namespace qiv::interop {

using namespace p2p;

namespace {

constexpr size_t kChunk = 64 * 1024;
// A sink answer is a decimal count: 20 digits at most.
constexpr size_t kMaxAnswer = 32;

// A total of 0 skips the loop and still closes, so the peer sees an empty stream. A total of
// 150,000 goes out as 65,536, 65,536 and 18,928 bytes.
Task<Status> writeZeros(Stream& s, uint64_t total) {
  Bytes zeros(kChunk);
  for (uint64_t left = total; left > 0;) {
    // The minimum is taken in 64 bits before narrowing, so a large `left` is never cut down to a
    // wrong count.
    size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
    if (auto st = co_await writeAll(s, BytesView(zeros).first(n)); !st) co_return st.error();
    left -= n;
  }
  co_return co_await s.closeWrite();
}

// Reads to the end of the stream, keeping at most `limit` bytes.
Task<Result<Bytes>> readToEnd(Stream& s, size_t limit) {
  Bytes out;
  Bytes buf(kChunk);
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    // Tested before appending, so `out` never grows past `limit`. Exactly `limit` bytes pass, and
    // so does a shorter stream: noticing lost bytes is up to the caller.
    if (out.size() + *n > limit) co_return fail("peer sent more than the " + std::to_string(limit) + " bytes expected");
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

Task<Status> writeAndClose(Stream& s, BytesView data) {
  if (auto st = co_await writeAll(s, data); !st) co_return st.error();
  co_return co_await s.closeWrite();
}

}  // namespace

Bytes patternBytes(size_t size) {
  Bytes out(size);
  uint32_t x = 2463534242u;  // xorshift: cheap, and no two chunks alike
  for (auto& b : out) {
    // Xorshift maps only zero to zero, so the nonzero seed keeps the state from sticking there.
    // The seed is fixed: equal sizes give equal bytes.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = uint8_t(x);
  }
  return out;
}

host::StreamHandler echoHandler(std::shared_ptr<ServedCounts> counts) {
  return [counts](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(kChunk);
    uint64_t total = 0;
    for (;;) {
      auto n = co_await s->readSome(buf);
      if (!n) {
        ++counts->failedStreams;
        co_return s->reset();
      }
      if (*n == 0) break;
      if (!co_await writeAll(*s, BytesView(buf).first(*n))) {
        ++counts->failedStreams;
        co_return s->reset();
      }
      total += *n;
    }
    if (!co_await s->close()) {
      ++counts->failedStreams;
      co_return;
    }
    // Reached only after our close succeeded, so a failed stream adds no bytes here. Bytes go in
    // before the stream count, so whoever waits for the count finds them included.
    counts->echoBytes += total;
    ++counts->echoStreams;
  };
}

host::StreamHandler sinkHandler(std::shared_ptr<ServedCounts> counts) {
  return [counts](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(kChunk);
    uint64_t total = 0;
    for (;;) {
      auto n = co_await s->readSome(buf);
      if (!n) {
        ++counts->failedStreams;
        co_return s->reset();
      }
      if (*n == 0) break;
      total += *n;
    }
    std::string answer = std::to_string(total);
    // The answer has no length or terminator; closing is what tells the peer the number is
    // complete.
    if (!co_await writeAll(*s, asBytes(answer)) || !co_await s->close()) {
      ++counts->failedStreams;
      co_return s->reset();
    }
    counts->sinkBytes += total;
    ++counts->sinkStreams;
  };
}

Task<Result<Bytes>> echoOver(host::Host& host, Context ctx, PeerId peer, Bytes data) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto s = co_await host.newStream(ctx, peer, host::only(kEchoProtocol));
  if (!s) co_return s.error();
  // Written and read at once: the reply to a large message would otherwise
  // fill both flow-control windows and stall.
  auto [wrote, got] = co_await (underContext<void>(ctx, writeAndClose(**s, data)) &&
                                underContext<Bytes>(ctx, readToEnd(**s, data.size())));
  // Both halves have returned by now. If both failed, the write error is the one reported.
  if (!wrote) {
    (*s)->reset();
    co_return wrote.error().wrap("echo write");
  }
  if (!got) {
    (*s)->reset();
    co_return got.error().wrap("echo read");
  }
  (void)co_await (*s)->close();
  co_return std::move(got);
}

Task<Result<SinkOutcome>> sinkOver(host::Host& host, Context ctx, PeerId peer, uint64_t bytes) {
  auto s = co_await host.newStream(ctx, peer, host::only(kSinkProtocol));
  if (!s) co_return s.error();
  auto started = Clock::now();
  // Writing everything before reading cannot stall here as it could for echo: a sink sends nothing
  // until it has seen our end.
  if (auto st = co_await underContext<void>(ctx, writeZeros(**s, bytes)); !st) {
    (*s)->reset();
    co_return st.error().wrap("sink write");
  }
  auto answer = co_await underContext<Bytes>(ctx, readToEnd(**s, kMaxAnswer));
  if (!answer) {
    (*s)->reset();
    co_return answer.error().wrap("sink answer");
  }
  SinkOutcome out;
  out.elapsed = Clock::now() - started;
  (void)co_await (*s)->close();
  auto text = asText(*answer);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.answered);
  // from_chars stops at the first character that is no digit, so "12x" would parse as 12;
  // requiring `end` at the end of the text refuses it. A count too large for 64 bits shows up in
  // `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    co_return fail("sink answered \"" + std::string(text) + "\"");
  co_return out;
}

}  // namespace qiv::interop
