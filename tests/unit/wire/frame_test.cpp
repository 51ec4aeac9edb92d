/*
 * Tests reading and writing of frames, a four-byte big-endian length followed by the body, against
 * in-memory streams. run() drives one coroutine to its end, FakeReader deals out prepared bytes in
 * small pieces, and FakeWriter follows a script of full, short and failed writes. Besides the
 * result, the tests check how many bytes were consumed or how many write calls were made, since a
 * frame must not touch what follows it and a failed write must not go on.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

using namespace qiv::wire;
using p2p::Bytes;
using p2p::BytesView;
using p2p::Error;
using p2p::Result;
using p2p::Task;

namespace {

// Runs one coroutine to its end on a private io_context.
template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  // Results have no empty state, so the value is stored from inside.
  auto body = [&]() -> Task<void> { out.emplace(co_await std::move(task)); };
  // An exception in the coroutine arrives here; rethrowing it carries it out of io.run() and into
  // the test, so the optional is not read empty.
  boost::asio::co_spawn(io, body, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

// The length is given apart from the body so that the two can disagree: frame(20, {}) is a header
// that promises 20 bytes and has none behind it.
Bytes frame(uint32_t length, BytesView body) {
  Bytes b{uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
  p2p::append(b, body);
  return b;
}

// An identity of its own, so a test can tell that the stream's error came through and was not
// replaced.
Error resetError() { return Error("test.reset", "stream reset"); }

// Hands out its bytes at most `chunk` at a time; once `failAt` bytes have
// been consumed it reports the reset error instead of ending.
class FakeReader : public p2p::ByteReader {
 public:
  FakeReader(Bytes data, size_t chunk, std::optional<size_t> failAt = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt) {}

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    ++calls;
    // Tested before any copying, so failAt 0 fails the very first read.
    if (failAt_ && consumed == *failAt_) co_return resetError();
    // Once the data is used up this gives 0, which is how the reader signals the end of the
    // stream.
    size_t n = std::min({buf.size(), chunk_, data_.size() - consumed});
    // Stops exactly at failAt, or the equality test above could be jumped over. With chunk 4 and
    // failAt 6 the reads give 4, then 2, then the error.
    if (failAt_) n = std::min(n, *failAt_ - consumed);
    std::copy_n(data_.begin() + consumed, n, buf.begin());
    consumed += n;
    co_return n;
  }

  size_t consumed = 0;
  size_t calls = 0;

 private:
  Bytes data_;
  size_t chunk_;
  std::optional<size_t> failAt_;
};

// Records every write call. Each call follows the next step of the script:
// accept everything (nullopt), accept a given count, or fail.
class FakeWriter : public p2p::ByteWriter {
 public:
  // {} accepts everything, {3} accepts three bytes, {std::nullopt, true} fails.
  struct Step {
    std::optional<size_t> accept;
    bool fail = false;
  };
  explicit FakeWriter(std::vector<Step> script = {}) : script_(std::move(script)) {}

  Task<Result<size_t>> writeSome(BytesView data) override {
    // The number of calls so far is the index, so the step must be taken before this call is
    // recorded. Past the end of the script everything is accepted.
    const Step step = calls.size() < script_.size() ? script_[calls.size()] : Step{};
    // Records what was offered, even if the step then fails or accepts less; `written` gets only
    // the accepted part.
    calls.emplace_back(data.begin(), data.end());
    if (step.fail) co_return resetError();
    const size_t n = std::min(data.size(), step.accept.value_or(data.size()));
    p2p::append(written, data.first(n));
    co_return n;
  }

  std::vector<Bytes> calls;
  Bytes written;

 private:
  std::vector<Step> script_;
};

// Gives 1, 8, 15 and so on, repeating only after 256 bytes, so lost or shifted bytes show up in a
// comparison.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
  return b;
}

}  // namespace

TEST(FrameRead, ReadsOneFrameOfEveryAllowedSize) {
  // Largest body of each use, and the smallest body; bytes trickle in one
  // at a time or in larger pieces; a second frame behind stays unread.
  struct Case { uint32_t max; size_t length; size_t chunk; };
  const Case cases[] = {
      {maxChainReadRequest, 1, 1},
      {maxChainReadRequest, maxChainReadRequest, 1},
      {maxPoolRequest, maxPoolRequest, 3},
      {maxPoolResponse, maxPoolResponse, 4096},
      {maxChainReadResponse, maxChainReadResponse, 65536},
  };
  for (const auto& c : cases) {
    const Bytes body = pattern(c.length);
    Bytes stream = frame(uint32_t(c.length), body);
    // Its bytes are 00 00 00 02 09 09. Reading it from the same reader shows that the first read
    // stopped at the right place.
    const Bytes next = frame(2, Bytes{9, 9});
    p2p::append(stream, next);
    FakeReader r(stream, c.chunk);
    auto got = run(Read(r, c.max));
    ASSERT_TRUE(got) << c.length << ": " << got.error().message;
    EXPECT_EQ(*got, body);
    EXPECT_EQ(r.consumed, 4 + c.length) << "nothing after the body is read";

    auto second = run(Read(r, c.max));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (Bytes{9, 9}));
  }
}

// An end before the first byte of the header or of the body is a plain end of file; an end after
// some of its bytes is an unexpected one. So a header with no body at all counts as a plain end.
TEST(FrameRead, ReportsEndsAndBadLengths) {
  const Bytes twenty = pattern(20);
  struct Case {
    const char* name;
    Bytes stream;
    uint32_t max;
    Error want;
    // A refused length leaves 4: the header is consumed and no byte of the body, even when the
    // body is there.
    size_t consumedAfter;
  };
  const Case cases[] = {
      {"nothing at all", {}, 128, p2p::eofError(), 0},
      {"2 header bytes", {0, 0}, 128, p2p::unexpectedEofError(), 2},
      {"3 header bytes", {0, 0, 0}, 128, p2p::unexpectedEofError(), 3},
      {"header, no body", frame(20, {}), 128, p2p::eofError(), 4},
      {"10 of 20 body bytes", frame(20, BytesView(twenty).first(10)), 128, p2p::unexpectedEofError(), 14},
      {"length 0", frame(0, twenty), 128, invalidFrameLengthError(), 4},
      {"max + 1", frame(129, pattern(129)), 128, invalidFrameLengthError(), 4},
      {"pool request max + 1", frame(maxPoolRequest + 1, twenty), maxPoolRequest, invalidFrameLengthError(), 4},
      {"response max + 1", frame(maxChainReadResponse + 1, twenty), maxChainReadResponse, invalidFrameLengthError(), 4},
      {"largest header", frame(0xFFFFFFFF, twenty), maxChainReadResponse, invalidFrameLengthError(), 4},
  };
  for (const auto& c : cases) {
    FakeReader r(c.stream, 1);
    auto got = run(Read(r, c.max));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error().message;
    // Compared separately, so the check does not rest on what the == of Error covers.
    EXPECT_EQ(got.error().message, c.want.message) << c.name;
    EXPECT_EQ(r.consumed, c.consumedAfter) << c.name;
  }
  EXPECT_EQ(invalidFrameLengthError().message, "invalid frame length");
}

TEST(FrameRead, PassesStreamErrorsThroughUnchanged) {
  const Bytes stream = frame(20, pattern(20));
  // Before the header, inside it, between header and body, and inside the body after 11 of its 20
  // bytes.
  for (size_t failAt : {size_t(0), size_t(2), size_t(4), size_t(15)}) {
    FakeReader r(stream, 1, failAt);
    auto got = run(Read(r, 128));
    ASSERT_FALSE(got) << failAt;
    EXPECT_EQ(got.error().id, "test.reset") << failAt;
    EXPECT_EQ(got.error().message, "stream reset") << failAt;
  }
}

TEST(FrameWrite, WritesHeaderAndBodyInTwoCalls) {
  for (size_t length : {size_t(1), size_t(maxChainReadRequest)}) {
    const Bytes body = pattern(length);
    FakeWriter w;
    auto s = run(Write(w, body, maxChainReadRequest));
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_EQ(w.calls.size(), 2u);
    // With an empty body frame() gives the header alone.
    EXPECT_EQ(w.calls[0], frame(uint32_t(length), {}));
    EXPECT_EQ(w.calls[1], body);

    FakeReader r(w.written, 5);
    auto back = run(Read(r, maxChainReadRequest));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, body);
  }
  // Header bytes most significant first.
  FakeWriter w;
  ASSERT_TRUE(run(Write(w, pattern(maxChainReadResponse), maxChainReadResponse)));
  // 0x0010C8E0 is 1100000, the value of maxChainReadResponse; changing that limit means changing
  // these bytes.
  EXPECT_EQ(w.calls.at(0), (Bytes{0x00, 0x10, 0xC8, 0xE0}));
}

TEST(FrameWrite, RefusesBadLengthsAndShortOrFailedWrites) {
  using Step = FakeWriter::Step;
  struct Case {
    const char* name;
    size_t length;
    std::vector<Step> script;
    Error want;
    // 0 means the length was refused before anything was written, 1 that the header failed and the
    // body was not tried, 2 that the body failed.
    size_t calls;
  };
  const Case cases[] = {
      {"empty body", 0, {}, invalidFrameLengthError(), 0},
      {"max + 1", 129, {}, invalidFrameLengthError(), 0},
      {"header 3 of 4", 20, {{3}}, p2p::shortWriteError(), 1},
      {"header none", 20, {{0}}, p2p::shortWriteError(), 1},
      {"body 19 of 20", 20, {{}, {19}}, p2p::shortWriteError(), 2},
      {"body none", 20, {{}, {0}}, p2p::shortWriteError(), 2},
      {"header fails", 20, {{std::nullopt, true}}, resetError(), 1},
      {"body fails", 20, {{}, {std::nullopt, true}}, resetError(), 2},
  };
  for (const auto& c : cases) {
    FakeWriter w(c.script);
    auto s = run(Write(w, pattern(c.length), 128));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.want) << c.name << ": " << s.error().message;
    EXPECT_EQ(s.error().message, c.want.message) << c.name;
    EXPECT_EQ(w.calls.size(), c.calls) << c.name << ": a short write is not retried";
  }
}
