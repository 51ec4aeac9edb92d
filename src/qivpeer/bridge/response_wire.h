#pragma once
// The bytes of a response on the wire, laid out as Go's net/http server
// lays them out: status line, the handler's fields sorted by name, then
// Connection, Date and Content-Length, a blank line and the body.
#include <chrono>
#include <string>
#include <string_view>

#include "qivpeer/bridge/http_message.h"

namespace qiv::bridge {

struct Framing {
  bool http11 = true;        // status line "HTTP/1.1", else "HTTP/1.0"
  bool omitBody = false;     // a HEAD request: the length is sent, the body not
  bool close = false;        // the connection closes after this response
  bool keepAlive10 = false;  // an HTTP/1.0 request kept alive at its own request
  std::string date;          // Date field value; empty: no Date field
};

std::string_view statusText(int status);

// The IMF-fixdate form of a time, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

std::string serializeResponse(const Response& res, const Framing& f);

// The answer to a request the server could not read: written straight to
// the connection, which is then closed. `detail` follows the reason
// phrase after ": " in both the status line and the body when not empty;
// `body` replaces the default body when not empty.
std::string rawErrorResponse(int status, std::string_view detail = {}, std::string_view body = {});

}  // namespace qiv::bridge
