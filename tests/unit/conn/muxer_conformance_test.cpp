// What every connection must do for the streams it carries, whatever
// secures it: run over TLS and over Noise, each time on a real loopback
// TCP connection between two of our own ends, and over QUIC on loopback
// UDP, whose native streams must behave the same.
#include "conn_harness.h"

#include <boost/asio/post.hpp>

#include "p2p/base/buffer_pool.h"
#include "p2p/base/context.h"
#include "p2p/mux/yamux/frame.h"
#include "p2p/transport/quic/quic_transport.h"

namespace p2p::conntest {
namespace {

using namespace asio::experimental::awaitable_operators;

class MuxerConformance : public ::testing::TestWithParam<std::string> {
 protected:
  struct Pair {
    Executor ex;
    std::shared_ptr<Connection> dialer, listener;
  };

  static constexpr std::string_view kQuic = "quic";
  bool overQuic() const { return GetParam() == kQuic; }

  // Upgrades a fresh connection, runs `body` on it, then closes both ends.
  void runPair(std::function<Task<void>(Pair&)> body) {
    if (overQuic()) return runQuicPair(std::move(body));
    runOnLoop([&](Executor ex) -> Task<void> {
      auto up = co_await upgradePair(dialerConfig, listenerConfig, GetParam(), listenerConfig.identity.peerId());
      CO_ASSERT_OK(up.outbound);
      CO_ASSERT_OK(up.inbound);
      Pair p{ex, *up.outbound, *up.inbound};
      co_await body(p);
      p.dialer->close();
      p.listener->close();
    });
  }

  // The same over a QUIC connection between two loopback endpoints.
  void runQuicPair(std::function<Task<void>(Pair&)> body) {
    runOnLoop([&](Executor ex) -> Task<void> {
      auto bindOne = [&](const crypto::PrivateKey& key) {
        quic::EndpointOptions o;
        o.identity = key;
        return quic::Endpoint::bind(ex, *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"), std::move(o));
      };
      auto listener = bindOne(listenerConfig.identity);
      CO_ASSERT_OK(listener);
      auto dialer = bindOne(dialerConfig.identity);
      CO_ASSERT_OK(dialer);
      auto [out, in] = co_await ((*dialer)->dial(Context::background(), (*listener)->addr(),
                                                 listenerConfig.identity.peerId()) &&
                                 (*listener)->accept());
      CO_ASSERT_OK(out);
      CO_ASSERT_OK(in);
      Pair p{ex, *out, *in};
      co_await body(p);
      (*dialer)->close();
      (*listener)->close();
    });
  }

  upgrader::UpgraderConfig dialerConfig = configFor(freshKey());
  upgrader::UpgraderConfig listenerConfig = configFor(freshKey());
};

std::string securityName(const ::testing::TestParamInfo<std::string>& info) {
  if (info.param == "quic") return "Quic";
  return info.param == upgrader::kTlsProtocol ? "Tls" : "Noise";
}

INSTANTIATE_TEST_SUITE_P(Security, MuxerConformance,
                         ::testing::Values(std::string(upgrader::kTlsProtocol), std::string(upgrader::kNoiseProtocol),
                                           std::string("quic")),
                         securityName);

Task<Result<size_t>> readSomeInto(std::shared_ptr<Stream> s) {
  Bytes buf(64);
  co_return co_await s->readSome(buf);
}

TEST_P(MuxerConformance, EitherSideOpensStreamsThatEcho) {
  runPair([](Pair& p) -> Task<void> {
    spawn(p.ex, serveEcho(p.listener));
    spawn(p.ex, serveEcho(p.dialer));
    const std::string big(5000, 'z');
    for (auto* opener : {&p.dialer, &p.listener}) {
      for (std::string_view message : {std::string_view("x"), std::string_view("hello, peer"), std::string_view(big)}) {
        auto reply = co_await roundTrip(**opener, message);
        CO_ASSERT_OK(reply);
        EXPECT_EQ(asText(*reply), message) << (opener == &p.dialer ? "dialer" : "listener") << " opened";
      }
    }
  });
}

TEST_P(MuxerConformance, AStreamOpenedWithoutWritingReachesThePeer) {
  // A QUIC stream exists for the peer from its first frame on; libp2p
  // always writes first on a new stream (the protocol proposal).
  if (overQuic()) GTEST_SKIP() << "QUIC streams are announced by their first data";
  // A quiet connection: any ping or its answer would carry a stalled
  // stream opening out with it and hide that it was never sent on its own.
  for (auto* c : {&dialerConfig, &listenerConfig}) {
    c->yamux.session.keepaliveInterval = {};
    c->yamux.session.pingOnStart = false;
  }
  runPair([](Pair& p) -> Task<void> {
    auto opened = co_await p.dialer->openStream(Context::background());
    CO_ASSERT_OK(opened);
    auto accepted = co_await p.listener->acceptStream();
    CO_ASSERT_OK(accepted);
    // The accepting side speaks first.
    CO_ASSERT_OK(co_await writeText(**accepted, "server first"));
    CO_ASSERT_OK(co_await (*accepted)->closeWrite());
    auto got = co_await readToEnd(**opened);
    CO_ASSERT_OK(got);
    EXPECT_EQ(asText(*got), "server first");
  });
}

TEST_P(MuxerConformance, LargeTransfersKeepEveryByte) {
  // Far beyond the 256 KiB initial window, so flow control has to work.
  constexpr size_t k64MiB = size_t(64) << 20;
  struct Case {
    const char* name;
    size_t dialerSends, listenerSends;
  };
  for (const Case c : {Case{"one way", k64MiB, 0}, Case{"both ways at once", k64MiB, k64MiB}}) {
    SCOPED_TRACE(c.name);
    runPair([c](Pair& p) -> Task<void> {
      auto a = co_await p.dialer->openStream(Context::background());
      CO_ASSERT_OK(a);
      std::shared_ptr<Stream> out = *a;
      auto sendThenClose = [](std::shared_ptr<Stream> s, uint64_t seed, size_t n) -> Task<Status> {
        if (auto st = co_await writePattern(*s, seed, n); !st) co_return st;
        co_return co_await s->closeWrite();
      };
      auto acceptingSide = [&]() -> Task<Status> {
        auto b = co_await p.listener->acceptStream();
        if (!b) co_return b.error();
        std::shared_ptr<Stream> in = *b;
        auto [got, sent] = co_await (readPattern(*in, 1, c.dialerSends) && sendThenClose(in, 2, c.listenerSends));
        if (!got) co_return got.error().wrap("listener reading");
        if (!sent) co_return sent.error().wrap("listener sending");
        co_return Status{};
      };
      auto [sent, got, listenerSide] = co_await (sendThenClose(out, 1, c.dialerSends) &&
                                                 readPattern(*out, 2, c.listenerSends) && acceptingSide());
      CO_ASSERT_OK(sent);
      CO_ASSERT_OK(got);
      CO_ASSERT_OK(listenerSide);
    });
  }
}

TEST_P(MuxerConformance, AnIdleConnectionHoldsNoDataBuffers) {
  // The read and send buffers are borrowed while bytes are in flight; a
  // connection that keeps one while it waits for its next frame costs that
  // much memory for its whole idle life.
  if (overQuic()) GTEST_SKIP() << "QUIC's buffers are its library's";
  const long before = PooledBuffer::lentByThisThread();  // what other tests on this thread left
  runPair([before](Pair& p) -> Task<void> {
    spawn(p.ex, serveEcho(p.listener));
    constexpr size_t kSize = size_t(3) << 20;  // several reads' worth, messages cut anywhere
    auto a = co_await p.dialer->openStream(Context::background());
    CO_ASSERT_OK(a);
    std::shared_ptr<Stream> s = *a;
    auto sendThenClose = [](std::shared_ptr<Stream> s) -> Task<Status> {
      if (auto st = co_await writePattern(*s, 7, kSize); !st) co_return st;
      co_return co_await s->closeWrite();
    };
    auto [sent, got] = co_await (sendThenClose(s) && readPattern(*s, 7, kSize));
    CO_ASSERT_OK(sent);
    CO_ASSERT_OK(got);
    s.reset();
    co_await sleepFor(50ms);  // the last window updates and acknowledgements settle
    EXPECT_EQ(PooledBuffer::lentByThisThread(), before);
  });
}

TEST_P(MuxerConformance, ManyConcurrentStreamsFromBothSides) {
  constexpr size_t kStreams = 200;
  runPair([](Pair& p) -> Task<void> {
    spawn(p.ex, serveEcho(p.listener));
    spawn(p.ex, serveEcho(p.dialer));
    WaitGroup all(p.ex);
    std::vector<std::string> failures;
    auto one = [&](std::shared_ptr<Connection> c, uint64_t seed) -> Task<void> {
      // Sizes from a few bytes to past the window.
      size_t size = 1 + (seed * 7919) % (300 * 1024);
      auto s = co_await c->openStream(Context::background());
      Status st = s ? Status{} : Status(s.error());
      if (st) {
        auto [sent, echoed] = co_await ([](std::shared_ptr<Stream> s, uint64_t seed, size_t size) -> Task<Status> {
          if (auto w = co_await writePattern(*s, seed, size); !w) co_return w;
          co_return co_await s->closeWrite();
        }(*s, seed, size) && readPattern(**s, seed, size));
        st = !sent ? sent : echoed;
      }
      if (!st) failures.push_back("stream " + std::to_string(seed) + ": " + st.error().message);
      all.done();
    };
    all.add(kStreams);
    for (uint64_t i = 0; i < kStreams; ++i) spawn(p.ex, one(i % 2 ? p.listener : p.dialer, i));
    co_await all.wait();
    EXPECT_TRUE(failures.empty()) << failures.size() << " streams failed, first: " << failures.front();
  });
}

TEST_P(MuxerConformance, CloseWriteEndsOneDirectionOnly) {
  runPair([](Pair& p) -> Task<void> {
    auto a = co_await p.dialer->openStream(Context::background());
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(co_await writeText(**a, "question"));
    CO_ASSERT_OK(co_await (*a)->closeWrite());
    EXPECT_FALSE(co_await writeText(**a, "more")) << "writing after closeWrite must fail";

    auto b = co_await p.listener->acceptStream();
    CO_ASSERT_OK(b);
    auto question = co_await readToEnd(**b);
    CO_ASSERT_OK(question);
    EXPECT_EQ(asText(*question), "question");

    // The other direction still carries data, in several writes.
    for (std::string_view part : {"ans", "wer"}) {
      CO_ASSERT_OK(co_await writeText(**b, part));
      Bytes buf(3);
      CO_ASSERT_OK(co_await readFull(**a, buf));
      EXPECT_EQ(asText(buf), part);
    }
    CO_ASSERT_OK(co_await (*b)->closeWrite());
    auto rest = co_await readToEnd(**a);
    CO_ASSERT_OK(rest);
    EXPECT_TRUE(rest->empty());
  });
}

TEST_P(MuxerConformance, ResetFailsPendingReadsAtBothEnds) {
  runPair([](Pair& p) -> Task<void> {
    auto a = co_await p.dialer->openStream(Context::background());
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(co_await writeText(**a, "hi"));
    auto b = co_await p.listener->acceptStream();
    CO_ASSERT_OK(b);
    Bytes hi(2);
    CO_ASSERT_OK(co_await readFull(**b, hi));

    // Both ends wait for data; the dialer's own coroutine resets meanwhile.
    auto resetSoon = [](std::shared_ptr<Stream> s) -> Task<int> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      s->reset();
      co_return 0;
    };
    auto [local, remote, ignored] = co_await (readSomeInto(*a) && readSomeInto(*b) && resetSoon(*a));
    EXPECT_FALSE(local) << "the resetting side's pending read must fail";
    EXPECT_FALSE(remote) << "the peer's pending read must fail, not end cleanly";
    EXPECT_FALSE(co_await writeText(**b, "late")) << "writing to a reset stream must fail";
    EXPECT_FALSE(co_await writeText(**a, "late"));

    // The connection itself is unharmed.
    spawn(p.ex, serveEcho(p.listener));
    auto reply = co_await roundTrip(*p.dialer, "still fine");
    CO_ASSERT_OK(reply);
    EXPECT_EQ(asText(*reply), "still fine");
  });
}

TEST_P(MuxerConformance, DeadlineFailsABlockedOperationAndTheStreamCanStillBeReset) {
  enum class Blocked { Read, Write };
  for (Blocked blocked : {Blocked::Read, Blocked::Write}) {
    SCOPED_TRACE(blocked == Blocked::Read ? "blocked read" : "blocked write");
    runPair([blocked](Pair& p) -> Task<void> {
      auto a = co_await p.dialer->openStream(Context::background());
      CO_ASSERT_OK(a);
      CO_ASSERT_OK(co_await writeText(**a, "x"));
      auto b = co_await p.listener->acceptStream();
      CO_ASSERT_OK(b);

      (*a)->setDeadline(Clock::now() + 100ms);
      Status st;
      if (blocked == Blocked::Read) {
        Bytes buf(1);
        auto n = co_await (*a)->readSome(buf);
        st = n ? Status{} : Status(n.error());
      } else {
        // The peer reads nothing: window and send buffer fill, then the
        // write waits.
        st = co_await writePattern(**a, 3, 4 << 20);
      }
      CO_ASSERT_TRUE(!st);
      EXPECT_EQ(st.error(), contextDeadlineExceededError()) << st.error().message;

      (*a)->reset();
      auto rest = co_await readToEnd(**b, 8 << 20);
      EXPECT_FALSE(rest) << "the peer must see the reset, not a clean end";
    });
  }
}

TEST_P(MuxerConformance, AWriteAfterTheDeadlineFailsEvenWithWindowRoom) {
  // A server whose deadline passed while it prepared its answer must not
  // send it: the answer is late whether or not the window has room.
  runPair([](Pair& p) -> Task<void> {
    auto a = co_await p.dialer->openStream(Context::background());
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(co_await writeText(**a, "x"));
    auto b = co_await p.listener->acceptStream();
    CO_ASSERT_OK(b);
    (*a)->setDeadline(Clock::now() - 1ms);
    auto st = co_await writeText(**a, "late");
    CO_ASSERT_TRUE(!st);
    EXPECT_EQ(st.error(), contextDeadlineExceededError()) << st.error().message;
    (*a)->setDeadline(std::nullopt);
    CO_ASSERT_OK(co_await (*a)->closeWrite());
    auto rest = co_await readToEnd(**b, 1 << 10);
    CO_ASSERT_OK(rest);
    EXPECT_EQ(asText(*rest), "x") << "nothing written after the deadline may arrive";
  });
}

TEST_P(MuxerConformance, InboundStreamsBeyondTheAcceptBacklogAreReset) {
  // QUIC bounds the peer's streams with its stream credit instead.
  if (overQuic()) GTEST_SKIP() << "QUIC limits inbound streams by credit";
  listenerConfig.yamux.maxAcceptBacklog = 3;
  runPair([](Pair& p) -> Task<void> {
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < 6; ++i) {
      auto s = co_await p.dialer->openStream(Context::background());
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await writeText(**s, "n" + std::to_string(i)));
      streams.push_back(*s);
    }
    // Nobody accepts yet: the last three do not fit and are refused.
    for (int i = 3; i < 6; ++i) {
      auto n = co_await readSomeInto(streams[size_t(i)]);
      EXPECT_FALSE(n) << "stream " << i << " should have been reset";
    }
    // The first three were kept, with their data.
    spawn(p.ex, serveEcho(p.listener));
    for (int i = 0; i < 3; ++i) {
      CO_ASSERT_OK(co_await streams[size_t(i)]->closeWrite());
      auto reply = co_await readToEnd(*streams[size_t(i)]);
      CO_ASSERT_OK(reply);
      EXPECT_EQ(asText(*reply), "n" + std::to_string(i));
    }
    auto later = co_await roundTrip(*p.dialer, "room again");
    CO_ASSERT_OK(later);
    EXPECT_EQ(asText(*later), "room again");
  });
}

TEST_P(MuxerConformance, ClosingTheConnectionFailsPendingReadsAndAccepts) {
  for (bool dialerCloses : {true, false}) {
    SCOPED_TRACE(dialerCloses ? "dialer closes" : "listener closes");
    runPair([dialerCloses](Pair& p) -> Task<void> {
      auto a = co_await p.dialer->openStream(Context::background());
      CO_ASSERT_OK(a);
      CO_ASSERT_OK(co_await writeText(**a, "x"));
      auto b = co_await p.listener->acceptStream();
      CO_ASSERT_OK(b);
      Bytes x(1);
      CO_ASSERT_OK(co_await readFull(**b, x));

      std::shared_ptr<Connection> closer = dialerCloses ? p.dialer : p.listener;
      auto closeSoon = [closer]() -> Task<int> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        closer->close();
        co_return 0;
      };
      auto [readA, readB, acceptA, acceptB, ignored] =
          co_await (readSomeInto(*a) && readSomeInto(*b) && p.dialer->acceptStream() &&
                    p.listener->acceptStream() && closeSoon());
      EXPECT_FALSE(readA) << "dialer's pending read";
      EXPECT_FALSE(readB) << "listener's pending read";
      EXPECT_FALSE(acceptA) << "dialer's pending accept";
      EXPECT_FALSE(acceptB) << "listener's pending accept";
      for (auto* c : {&p.dialer, &p.listener}) {
        EXPECT_TRUE((*c)->isClosed());
        EXPECT_FALSE(co_await (*c)->openStream(Context::background()));
        EXPECT_FALSE(co_await (*c)->acceptStream()) << "accepting after the end fails at once";
      }
    });
  }
}

TEST_P(MuxerConformance, AStreamDroppedByTheReaderNeverStallsTheWriter) {
  // The accepting side ends a stream its way and drops it while a full
  // window of data waits unread in it and megabytes more are coming; the
  // writer must either finish or be told the stream is gone, never wait
  // forever for credit.
  enum class Ending { CloseWrite, Close, Nothing };
  struct Case {
    const char* name;
    Ending ending;
    bool writerFinishes;
  };
  const Case cases[] = {
      {"closeWrite then drop", Ending::CloseWrite, true},
      {"close then drop", Ending::Close, true},
      {"drop without closing", Ending::Nothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runPair([&c](Pair& p) -> Task<void> {
      auto a = co_await p.dialer->openStream(Context::background());
      CO_ASSERT_OK(a);
      auto readerSide = [&]() -> Task<Status> {
        auto first = co_await p.listener->acceptStream();
        if (!first) co_return first.error();
        auto marker = co_await p.listener->acceptStream();
        if (!marker) co_return marker.error();
        // The marker travels behind the first stream's whole window.
        Bytes m(1);
        if (auto st = co_await readFull(**marker, m); !st) co_return st;
        Status st;
        if (c.ending == Ending::CloseWrite) st = co_await (*first)->closeWrite();
        if (c.ending == Ending::Close) st = co_await (*first)->close();
        co_return st;  // `first` is dropped here, unread
      };
      auto writerSide = [&](std::shared_ptr<Stream> s) -> Task<Status> {
        // A window in flight and a send buffer full: all the peer may take.
        constexpr size_t kWindowAndBuffer = 2 * yamux::kInitialWindow;
        if (auto st = co_await writePattern(*s, 4, kWindowAndBuffer); !st) co_return st;
        auto marker = co_await p.dialer->openStream(Context::background());
        if (!marker) co_return marker.error();
        if (auto st = co_await writeText(**marker, "m"); !st) co_return st;
        if (auto st = co_await writePattern(*s, 5, 8 << 20); !st) co_return st;
        if (auto st = co_await s->closeWrite(); !st) co_return st;
        auto rest = co_await readToEnd(*s);
        if (!rest) co_return rest.error();
        if (!rest->empty()) co_return fail("unexpected data from the reader");
        co_return Status{};
      };
      auto [reader, writer] = co_await (readerSide() && writerSide(*a));
      CO_ASSERT_OK(reader);
      if (c.writerFinishes) {
        EXPECT_TRUE(writer) << writer.error().message;
      } else {
        EXPECT_FALSE(writer) << "the writer should learn that the stream was reset";
      }
    });
  }
}

}  // namespace
}  // namespace p2p::conntest
