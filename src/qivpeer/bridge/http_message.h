#pragma once
// Requests and responses as the bridge's handlers see them: plain values
// with no I/O type in sight. The server fills a Request from the wire and
// writes the Response a handler leaves behind, head and body in one piece.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/base/stream.h"
#include "qivpeer/bridge/request_target.h"

namespace qiv::bridge {

// Header fields in the order received (or set). Names compare in any
// letter case; where a name repeats, lookups see its first value.
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  size_t count(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Whether a comma-separated field value lists `token` (in any case).
bool hasToken(std::string_view value, std::string_view token);

// The request body, read on demand so that a handler decides how much of
// it it takes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to buf.size() bytes; 0 at the end of the body.
  virtual p2p::Task<p2p::Result<size_t>> read(std::span<uint8_t> buf) = 0;
  // The handler refused the body as too large: the connection is not
  // reused after the response (what remains of the body is never read).
  virtual void refuseRest() = 0;
};

struct Request {
  std::string method;
  std::string target;  // the request target as on the request line
  RequestTarget url;
  int versionMajor = 1, versionMinor = 1;
  Headers headers;
  // The host of an absolute target, otherwise the Host header.
  std::string host;
  // The bridge's own port, on which the request came in.
  uint16_t localPort = 0;
  BodyReader* body = nullptr;  // none: an empty body
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Kept by the server until the response has been written or given up
  // (a work slot that must cover the write, say).
  std::shared_ptr<void> heldUntilWritten;
};

using Handler = std::function<p2p::Task<void>(const Request&, Response&)>;

// The bridge's one form of error answer: no earlier Content-Length, a
// plain-text type, "nosniff", the status, and the message plus a line feed.
void writeError(Response& res, int status, std::string_view message);

// A successful JSON answer: status 200, "application/json", "no-store".
void writeJson(Response& res, std::string body);

// Reads the whole body, failing once it holds more than `limit` bytes
// (the connection is then closed after the response) or on a read error.
p2p::Task<p2p::Result<p2p::Bytes>> readBody(const Request& req, size_t limit);

}  // namespace qiv::bridge
