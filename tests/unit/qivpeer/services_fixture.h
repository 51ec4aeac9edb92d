#pragma once
// Hosts on loopback for the chain-read and mining-pool tests: a serving
// host whose handlers reach fixture local services, a requesting host, and
// a raw requester that writes any bytes and reports what came back.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../host/host_fixture.h"
#include "http_fixture.h"
#include "p2p/host/basic/negotiated_stream.h"
#include "wire/frame.h"

namespace qiv::testing {

// The identity of the error a read sees after the peer reset the stream.
inline constexpr std::string_view kStreamReset = "stream.reset";

// A frame header announcing `n` bytes.
inline p2p::Bytes frameHeader(uint32_t n) {
  return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}
inline p2p::Bytes frameOf(std::string_view body) {
  p2p::Bytes b = frameHeader(uint32_t(body.size()));
  p2p::append(b, p2p::asBytes(body));
  return b;
}

// A JSON string of exactly n bytes (n >= 2).
inline std::string jsonOfSize(size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

// What a requester saw: one answer frame followed by a clean end, or the
// error that ended the stream.
struct Seen {
  std::optional<std::string> frame;
  p2p::Error error;
  bool endedCleanly = false;  // end of stream right after the frame
  bool reset() const { return !frame && error.id == kStreamReset; }
  bool served() const { return frame && endedCleanly; }
};

inline p2p::Task<Seen> readAnswer(p2p::Stream& s, uint32_t max) {
  Seen seen;
  auto body = co_await wire::Read(s, max);
  if (!body) {
    seen.error = body.error();
    co_return seen;
  }
  seen.frame = std::string(p2p::asText(*body));
  uint8_t extra;
  auto n = co_await s.readSome({&extra, 1});
  seen.endedCleanly = n && *n == 0;
  if (!n) seen.error = n.error();
  co_return seen;
}

class ServicePeers {
 public:
  explicit ServicePeers(boost::asio::io_context& io)
      : io_(io), server(p2p::testing::makeHostWith(io, [](auto&) {})), client(p2p::testing::makeHostWith(io, [](auto&) {})) {}
  ~ServicePeers() {
    client->close();
    server->close();
  }

  p2p::Task<bool> connect() {
    auto st = co_await client->connect(p2p::Context::background().withTimeout(std::chrono::seconds(20)),
                                       p2p::testing::infoOf(*server));
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    co_return bool(st);
  }

  p2p::Task<p2p::Result<std::shared_ptr<p2p::Stream>>> open(std::string_view protocol) {
    co_return co_await client->newStream(p2p::Context::background().withTimeout(std::chrono::seconds(20)), server->id(),
                                         p2p::host::only(protocol));
  }

  // Opens a stream, writes `bytes` (and ends our side when asked) and reads
  // the answer.
  p2p::Task<Seen> exchangeRaw(std::string_view protocol, p2p::Bytes bytes, uint32_t max, bool endAfter = false) {
    Seen seen;
    auto s = co_await open(protocol);
    if (!s) {
      seen.error = s.error();
      co_return seen;
    }
    if (!bytes.empty()) {
      if (auto st = co_await p2p::writeAll(**s, bytes); !st) {
        seen.error = st.error();
        co_return seen;
      }
    }
    if (endAfter) (void)co_await (*s)->closeWrite();
    seen = co_await readAnswer(**s, max);
    (void)co_await (*s)->close();
    co_return seen;
  }

 private:
  boost::asio::io_context& io_;

 public:
  std::shared_ptr<p2p::host::Host> server;
  std::shared_ptr<p2p::host::Host> client;
};

}  // namespace qiv::testing
