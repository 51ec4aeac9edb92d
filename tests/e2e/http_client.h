#pragma once
// A blocking HTTP/1.1 client for the daemon's loopback bridge: one request
// per connection (it asks the server to close), the whole answer read to
// the end and split into status, header fields and body. Any failure to
// exchange shows in `failure`, so a broken bridge fails the test instead
// of hanging it (sockets give up after the guard of tcp_client.h).
#include <cstdint>
#include <optional>
#include <string>

#include "fixture_http.h"

namespace qiv::e2e {

struct HttpRequest {
  std::string method = "GET";
  std::string target;
  Headers headers;
  std::string body;
  // Adds "Host: 127.0.0.1:<port>" unless `headers` names a Host itself
  // or this is false.
  bool defaultHost = true;
  // Adds a Content-Length for a non-empty body unless `headers` has one.
  bool defaultLength = true;
};

struct HttpReply {
  unsigned status = 0;
  Headers headers;
  std::string body;
  std::string failure;  // empty when a whole answer arrived
  std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

// The request exactly as it goes out.
std::string requestText(uint16_t port, const HttpRequest& request);
HttpReply exchange(uint16_t port, const HttpRequest& request);
// Sends `text` unchanged and reads the answer.
HttpReply exchangeRaw(uint16_t port, const std::string& text);

inline HttpReply httpGet(uint16_t port, std::string target, Headers headers = {}) {
  HttpRequest r;
  r.target = std::move(target);
  r.headers = std::move(headers);
  return exchange(port, r);
}

std::ostream& operator<<(std::ostream& os, const HttpReply& r);

}  // namespace qiv::e2e
