#pragma once
// The one HTTP/1.1 client for the local services (the full node's API and
// the pool service), both on loopback. Every request is bounded by one
// overall limit covering connect, send, the answer's head and its whole
// body; redirects are answers like any other (never followed); no proxy is
// ever used, whatever the environment says; no cookies are kept. Idle
// kept-alive connections are reused (at most 4 per host:port), never once
// the server has closed them; a GET whose reused connection turns out
// closed by the server before any byte of an answer goes once more on a
// fresh connection, within the same limit. Any other request (a POST) goes
// once more only when its reused connection failed before a byte of it
// was written: after that the server may have acted on it. URLs are
// "http://<numeric IP>:<port><target>": no name is resolved. Safe to use
// from many tasks at once.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/base/bytes.h"
#include "p2p/base/context.h"
#include "p2p/base/result.h"
#include "p2p/base/stream.h"

namespace qiv {

// Where the local services listen. Fixed for the node; tests point them at
// fixture servers.
struct LocalServices {
  std::string nodeApiBase = "http://127.0.0.1:18743/qiv-mainnet";  // + request path
  std::string poolUrl = "http://127.0.0.1:18745/p2p-public";
};

struct BackendResponse {
  unsigned status = 0;
  // The body, only read for status 200 (for any other status the
  // connection is dropped unread): at most `bodyLimit` bytes.
  p2p::Bytes body;
  // The body had, or its Content-Length announced, more than `bodyLimit`
  // bytes; reading stopped at bodyLimit + 1.
  bool overLimit = false;
};

struct BackendRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/target"
  std::vector<std::pair<std::string, std::string>> headers;
  p2p::Bytes body;
  size_t bodyLimit = 0;  // largest answer body the caller accepts
};

class Backend {
 public:
  static constexpr p2p::Clock::duration kTimeLimit = std::chrono::seconds(8);

  explicit Backend(boost::asio::any_io_executor ex, p2p::Clock::duration timeLimit = kTimeLimit);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Sends the request and reads the answer; fails on a transport error, a
  // malformed answer or the time limit.
  p2p::Task<p2p::Result<BackendResponse>> send(BackendRequest req);

  // GET url, no headers of our own.
  p2p::Task<p2p::Result<BackendResponse>> get(std::string url, size_t bodyLimit);

  // Closes idle connections.
  void close();

  // Kept-alive connections waiting for reuse (at most 4 per host:port).
  size_t idleConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qiv
