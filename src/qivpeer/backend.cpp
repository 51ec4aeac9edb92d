#include "qivpeer/backend.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

namespace qiv {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using p2p::Bytes;
using p2p::Clock;
using p2p::Error;
using p2p::Result;
using p2p::Task;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Idle connections kept per host:port and hosts remembered: the node talks
// to two local services, so these only guard against a caller with many
// distinct URLs.
constexpr size_t kMaxIdlePerHost = 4;
constexpr size_t kMaxIdleHosts = 8;
// A kept-alive connection unused for this long is not trusted any more.
constexpr auto kIdleMaxAge = std::chrono::seconds(60);
// Body bytes read per step; the buffer grows in such steps up to the cap.
constexpr size_t kBodyStep = 64 * 1024;
// Bytes read ahead of the parser (the head is limited to 8 KiB by Beast).
constexpr size_t kReadAhead = 64 * 1024;
// Informational (1xx) heads skipped before the final answer.
constexpr int kMaxInterimHeads = 4;

Error serviceError(std::string what) { return Error("local service: " + what); }
Error timeLimitError() { return Error("backend.timeout", "local service: no complete answer within the time limit"); }

Error transportError(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return timeLimitError();
  return serviceError(ec.message());
}

struct Target {
  std::string key;  // "host:port", the idle pool's key
  asio::ip::tcp::endpoint endpoint;
  std::string hostHeader;
  std::string target;
};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }
// Header values and targets go on the wire as given: no byte may end the
// line or the field early.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}
bool isTargetText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// "http://host:port/target" with a numeric host: the local services are on
// loopback, so no name is ever resolved.
Result<Target> parseUrl(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return Error("local service: only http:// URLs are supported");
  url.remove_prefix(scheme.size());
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  if (!isTargetText(target)) return Error("local service: invalid request target");

  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("local service: invalid host");
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return Error("local service: invalid host");
    port = rest.empty() ? std::string_view() : rest.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    if (colon == std::string_view::npos) host = authority;
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return Error("local service: the host must be a numeric IP address");
  unsigned portNumber = 0;
  if (port.empty()) {
    portNumber = 80;
  } else {
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (err != std::errc() || end != port.data() + port.size() || portNumber == 0 || portNumber > 65535)
      return Error("local service: invalid port");
  }
  Target t;
  t.endpoint = asio::ip::tcp::endpoint(address, static_cast<uint16_t>(portNumber));
  t.hostHeader = std::string(authority);
  t.key = t.hostHeader;
  t.target = std::string(target);
  return t;
}

using Message = http::request<http::vector_body<uint8_t>>;

// Methods whose repetition changes nothing at the server (RFC 9110's safe
// methods among those sent here).
bool safeToRepeat(std::string_view method) { return method == "GET" || method == "OPTIONS"; }

Result<Message> buildMessage(const BackendRequest& req, const Target& t) {
  // Only methods whose answers carry a body in the usual way: HEAD answers
  // have none and CONNECT/TRACE change what the connection is.
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  if (std::find(std::begin(kMethods), std::end(kMethods), req.method) == std::end(kMethods))
    return Error("local service: unsupported method " + req.method);
  Message m;
  m.method(http::string_to_verb(req.method));
  m.target(t.target);
  m.version(11);
  m.set(http::field::host, t.hostHeader);
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name) || !isFieldValue(value)) return Error("local service: invalid header " + name);
    m.insert(name, value);
  }
  m.body() = req.body;
  m.prepare_payload();
  return m;
}

// Whether an idle connection is still usable: the server has not closed it
// and has sent nothing unasked (a read that would block). One peek that
// never waits, straight on the descriptor: Asio's own read would switch
// the socket's blocking mode there and back, three more system calls on
// every reused connection.
bool stillOpen(beast::tcp_stream& s) {
  uint8_t probe;
  ssize_t n = ::recv(s.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct Outcome {
  Result<BackendResponse> result = BackendResponse{};
  // Failed before any byte of an answer came back, so a stale kept-alive
  // connection may be the cause.
  bool nothingReceived = false;
  // Failed before the kernel took a single byte of the request, so the
  // server cannot have seen any of it.
  bool nothingSent = false;
  // The connection may carry another request.
  bool reusable = false;
};

// Reads the body of a 200 answer through a buffer capped at limit+1 bytes.
Task<Outcome> readBody(beast::tcp_stream& stream, beast::flat_buffer& buf,
                       http::response_parser<http::buffer_body>& p, size_t limit) {
  Outcome out;
  BackendResponse resp;
  resp.status = 200;
  const size_t cap = limit + 1;
  if (auto announced = p.content_length(); announced && *announced > limit) {
    // Refused from the head alone; the connection is dropped unread.
    resp.overLimit = true;
    out.result = std::move(resp);
    co_return out;
  }
  Bytes& body = resp.body;
  // A body whose length the head announced gets exactly that room: every
  // step is zero-filled first, and a small answer in a 64 KiB step would
  // cost more in filling than in reading. Unannounced bodies grow in steps.
  size_t step = kBodyStep;
  if (auto announced = p.content_length(); announced && *announced > 0) step = size_t(*announced);
  while (!p.is_done()) {
    size_t room = std::min(step, cap - body.size());
    step = kBodyStep;
    if (room == 0) break;
    size_t old = body.size();
    // Grow without the vector's doubling, so nothing beyond cap is claimed.
    if (body.capacity() < old + room) body.reserve(std::min(cap, std::max(old + room, 2 * body.capacity())));
    body.resize(old + room);
    p.get().body().data = body.data() + old;
    p.get().body().size = room;
    p.get().body().more = true;
    auto [ec, n] = co_await http::async_read(stream, buf, p, kUse);
    body.resize(old + room - p.get().body().size);
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      out.result = transportError(ec);
      co_return out;
    }
  }
  if (body.size() > limit) {
    resp.overLimit = true;
    body.resize(limit);
  }
  out.reusable = p.is_done() && !resp.overLimit && p.keep_alive() && buf.size() == 0;
  out.result = std::move(resp);
  co_return out;
}

Task<Outcome> exchange(beast::tcp_stream& stream, const Message& msg, size_t bodyLimit) {
  Outcome out;
  {
    auto [ec, n] = co_await http::async_write(stream, msg, kUse);
    if (ec) {
      out.nothingReceived = ec != beast::error::timeout;
      out.nothingSent = out.nothingReceived && n == 0;
      out.result = transportError(ec);
      co_return out;
    }
  }
  beast::flat_buffer buf(kReadAhead);
  std::optional<http::response_parser<http::buffer_body>> p;
  for (int interim = 0;; ++interim) {
    p.emplace();
    // The cap is applied while reading the body; Beast's own limit would
    // refuse a long Content-Length before the status is known.
    p->body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buf, *p, kUse);
    if (ec) {
      out.nothingReceived = interim == 0 && !p->got_some() && buf.size() == 0 && ec != beast::error::timeout;
      out.result = transportError(ec);
      co_return out;
    }
    unsigned status = p->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
    if (interim + 1 >= kMaxInterimHeads) {
      out.result = serviceError("too many informational answers");
      co_return out;
    }
  }
  unsigned status = p->get().result_int();
  if (status != 200) {
    // Only a 200 body is ever used: the connection goes instead of the body.
    BackendResponse resp;
    resp.status = status;
    out.result = std::move(resp);
    co_return out;
  }
  co_return co_await readBody(stream, buf, *p, bodyLimit);
}

}  // namespace

struct Backend::Impl {
  Impl(asio::any_io_executor e, Clock::duration limit) : ex(std::move(e)), timeLimit(limit) {}

  asio::any_io_executor ex;
  Clock::duration timeLimit;

  struct Idle {
    std::unique_ptr<beast::tcp_stream> stream;
    Clock::time_point since;
  };
  mutable std::mutex mu;
  std::map<std::string, std::deque<Idle>> idle;

  std::unique_ptr<beast::tcp_stream> takeIdle(const std::string& key) {
    std::unique_ptr<beast::tcp_stream> found;
    std::deque<Idle> stale;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto now = Clock::now();
      while (!it->second.empty() && !found) {
        Idle entry = std::move(it->second.back());
        it->second.pop_back();
        if (now - entry.since < kIdleMaxAge && stillOpen(*entry.stream))
          found = std::move(entry.stream);
        else
          stale.push_back(std::move(entry));
      }
      if (it->second.empty()) idle.erase(it);
    }
    return found;  // `stale` closes its sockets outside the lock
  }

  void putIdle(const std::string& key, std::unique_ptr<beast::tcp_stream> s) {
    s->expires_never();
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) {
      if (idle.size() >= kMaxIdleHosts) return;
      it = idle.emplace(key, std::deque<Idle>{}).first;
    }
    if (it->second.size() >= kMaxIdlePerHost) return;
    it->second.push_back(Idle{std::move(s), Clock::now()});
  }

  size_t idleCount() const {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& [key, list] : idle) n += list.size();
    return n;
  }

  void closeIdle() {
    std::map<std::string, std::deque<Idle>> dropped;
    std::lock_guard lock(mu);
    dropped.swap(idle);
  }

  Task<Result<BackendResponse>> send(BackendRequest req) {
    auto target = parseUrl(req.url);
    if (!target) co_return target.error();
    auto msg = buildMessage(req, *target);
    if (!msg) co_return msg.error();
    // One deadline for the whole request, a retry included.
    const auto deadline = Clock::now() + timeLimit;
    for (int attempt = 0;; ++attempt) {
      auto stream = attempt == 0 ? takeIdle(target->key) : nullptr;
      const bool reused = stream != nullptr;
      if (!stream) {
        stream = std::make_unique<beast::tcp_stream>(ex);
        stream->expires_at(deadline);
        auto [ec] = co_await stream->async_connect(target->endpoint, kUse);
        if (ec) co_return transportError(ec);
        boost::system::error_code ignored;
        stream->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
      } else {
        stream->expires_at(deadline);
      }
      Outcome out = co_await exchange(*stream, *msg, req.bodyLimit);
      // A kept-alive connection the server closed meanwhile fails before
      // any answer byte: that request goes once more on a fresh connection.
      // A request that is not safe to repeat (a pool submission) goes
      // again only when none of it can have reached the server; once its
      // bytes may have, the server may have acted on it already.
      const bool resendable = safeToRepeat(req.method) ? out.nothingReceived : out.nothingSent;
      if (!out.result && reused && resendable) continue;
      if (out.result && out.reusable) putIdle(target->key, std::move(stream));
      co_return std::move(out.result);
    }
  }
};

Backend::Backend(asio::any_io_executor ex, Clock::duration timeLimit)
    : impl_(std::make_shared<Impl>(std::move(ex), timeLimit)) {}

Backend::~Backend() { close(); }

Task<Result<BackendResponse>> Backend::send(BackendRequest req) {
  // The request keeps the client's state alive even if the Backend goes.
  auto impl = impl_;
  co_return co_await impl->send(std::move(req));
}

Task<Result<BackendResponse>> Backend::get(std::string url, size_t bodyLimit) {
  BackendRequest req;
  req.url = std::move(url);
  req.bodyLimit = bodyLimit;
  co_return co_await send(std::move(req));
}

void Backend::close() { impl_->closeIdle(); }

size_t Backend::idleConnections() const { return impl_->idleCount(); }

}  // namespace qiv
