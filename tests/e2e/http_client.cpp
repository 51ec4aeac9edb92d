#include "http_client.h"

#include <unistd.h>

#include <ostream>
#include <vector>

#include "tcp_client.h"

namespace qiv::e2e {

namespace {

HttpReply parseReply(const std::string& raw) {
  HttpReply r;
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    r.failure = raw.empty() ? "connection closed without an answer" : "incomplete answer head: " + raw.substr(0, 200);
    return r;
  }
  std::string head = raw.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  size_t sp = statusLine.find(' ');
  if (statusLine.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos) {
    r.failure = "bad status line: " + statusLine;
    return r;
  }
  r.status = unsigned(std::strtoul(statusLine.c_str() + sp + 1, nullptr, 10));
  size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    at = end + 2;
  }
  std::string body = raw.substr(headEnd + 4);
  auto length = r.header("Content-Length");
  auto encoding = r.header("Transfer-Encoding");
  if (encoding && *encoding == "chunked") {
    std::string decoded;
    size_t pos = 0;
    for (;;) {
      size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) {
        r.failure = "truncated chunked body";
        break;
      }
      size_t n = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (n == 0) break;
      decoded += body.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    r.body = decoded;
  } else if (length) {
    size_t n = std::strtoul(length->c_str(), nullptr, 10);
    if (body.size() < n) r.failure = "body shorter than its Content-Length";
    r.body = body.substr(0, n);
  } else {
    r.body = body;
  }
  return r;
}

}  // namespace

std::string requestText(uint16_t port, const HttpRequest& q) {
  std::string text = q.method + " " + q.target + " HTTP/1.1\r\n";
  if (q.defaultHost && !headerValue(q.headers, "Host")) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : q.headers) text += name + ": " + value + "\r\n";
  if (q.defaultLength && !q.body.empty() && !headerValue(q.headers, "Content-Length"))
    text += "Content-Length: " + std::to_string(q.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += q.body;
  return text;
}

HttpReply exchange(uint16_t port, const HttpRequest& request) { return exchangeRaw(port, requestText(port, request)); }

HttpReply exchangeRaw(uint16_t port, const std::string& text) {
  int fd = connectTo(port);
  if (fd < 0) return {0, {}, {}, "cannot connect to the bridge on port " + std::to_string(port)};
  HttpReply r;
  if (!writeAllTo(fd, text)) {
    r.failure = "sending the request failed";
  } else {
    std::vector<uint8_t> raw;
    bool ended = readToEnd(fd, raw);
    r = parseReply(std::string(raw.begin(), raw.end()));
    if (!ended && r.failure.empty() && r.status == 0) r.failure = "reading the answer failed";
  }
  ::close(fd);
  return r;
}

std::ostream& operator<<(std::ostream& os, const HttpReply& r) {
  os << "status " << r.status;
  if (!r.failure.empty()) os << " (" << r.failure << ")";
  for (const auto& [n, v] : r.headers) os << "\n  " << n << ": " << v;
  os << "\n  body " << r.body.size() << " bytes: " << r.body.substr(0, 300);
  return os;
}

}  // namespace qiv::e2e
