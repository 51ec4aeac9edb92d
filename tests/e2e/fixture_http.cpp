/*
 * Serves scripted HTTP answers over real TCP sockets and records what was asked, so that tests can
 * play the services a node talks to. One thread accepts; each connection has its own thread, which
 * reads a request, picks the answer by exact target, holds it for a delay or a gate if asked to,
 * and sends it. Scripts, records and counters are shared with the test under one mutex, the
 * connection list under another, and a condition variable wakes waiting tests. Shutdown must stop
 * the acceptor first, then shut the connections, then join them.
 */
#include "fixture_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "qivpeer/chain.h"

namespace qiv::e2e {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower() is undefined for negative values, which a plain char can hold for bytes above 127.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reasonPhrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send() may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a closed
// peer would raise SIGPIPE and by default end the whole test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string responseText(const ScriptedAnswer& a, bool keepAlive) {
  std::string r = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonPhrase(a.status) + "\r\n";
  // These statuses have no body by definition, so `a.body` is ignored and no length is sent; a
  // client would take body bytes for the start of the next answer.
  bool bodyless = a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200);
  if (!a.contentType.empty() && !bodyless) r += "Content-Type: " + a.contentType + "\r\n";
  for (const auto& [name, value] : a.headers) r += name + ": " + value + "\r\n";
  if (!keepAlive) r += "Connection: close\r\n";
  if (bodyless) {
    r += "\r\n";
    return r;
  }
  if (a.chunked) {
    r += "Transfer-Encoding: chunked\r\n\r\n";
    // An empty body must skip this, since a chunk of size 0 marks the end. Sizes are in hex: 26
    // bytes are announced as "1a".
    if (!a.body.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", a.body.size());
      r += size;
      r += a.body;
      r += "\r\n";
    }
    r += "0\r\n\r\n";
    return r;
  }
  r += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
  r += a.body;
  return r;
}

}  // namespace

std::optional<std::string> headerValue(const Headers& headers, std::string_view name) {
  std::string want = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == want) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------- gate --

struct Gate::State {
  mutable std::mutex mu;
  mutable std::condition_variable opened;
  bool open = false;
};

std::shared_ptr<Gate::State> Gate::makeState() { return std::make_shared<State>(); }

void Gate::open() {
  std::lock_guard lock(state_->mu);
  state_->open = true;
  state_->opened.notify_all();
}

bool Gate::isOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

// An open gate wins over both the guard and `stopping`, as it is tested first. False means that
// one of those two ended the wait.
bool Gate::wait(std::chrono::milliseconds guard, const std::function<bool()>& stopping) const {
  auto end = std::chrono::steady_clock::now() + guard;
  std::unique_lock lock(state_->mu);
  while (!state_->open) {
    if (stopping() || std::chrono::steady_clock::now() >= end) return false;
    // Short slices so a stopping fixture is noticed without a second signal.
    state_->opened.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

// -------------------------------------------------------------- server --

struct FixtureHttp::Impl {
  FixtureHttpOptions options;
  int listenFd = -1;
  uint16_t port = 0;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // Held while connection threads are joined, so such a thread must never take it.
  std::mutex connMu;
  std::list<Conn> conns;  // guarded by connMu
  std::atomic<uint64_t> accepted{0};

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, ScriptedAnswer, std::less<>> scripts;
  ScriptedAnswer others = ScriptedAnswer::withStatus(404);
  std::vector<RecordedRequest> recorded;
  std::map<std::string, size_t, std::less<>> counts;
  std::map<std::string, size_t, std::less<>> heldCounts;

  void acceptLoop();
  void serveConnection(int fd);
  // Reads one request; nothing when the connection ends or misbehaves.
  std::optional<RecordedRequest> readRequest(int fd, std::string& buffer, bool& tooLarge);
  bool readMore(int fd, std::string& buffer);
  void reapFinished();
};

bool FixtureHttp::Impl::readMore(int fd, std::string& buffer) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, size_t(n));
    return true;
  }
}

// Bytes beyond this request stay in `buffer`, which the caller passes in again, so pipelined
// requests are not lost. `tooLarge` sets an oversized request, answered with 413, apart from the
// other failures, which just close the connection.
std::optional<RecordedRequest> FixtureHttp::Impl::readRequest(int fd, std::string& buffer, bool& tooLarge) {
  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > options.maxHeadBytes) {
      tooLarge = true;
      return std::nullopt;
    }
    if (!readMore(fd, buffer)) return std::nullopt;
  }
  std::string_view head(buffer.data(), headEnd);
  RecordedRequest req;
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4. With
  // a single space both searches find the same one, and the line is refused.
  if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
  req.method = std::string(requestLine.substr(0, s1));
  req.target = std::string(requestLine.substr(s1 + 1, s2 - s1 - 1));
  req.version = std::string(requestLine.substr(s2 + 1));
  size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    at = end + 2;
  }
  size_t bodyLength = 0;
  if (auto cl = req.header("Content-Length")) {
    char* endp = nullptr;
    unsigned long long v = std::strtoull(cl->c_str(), &endp, 10);
    if (cl->empty() || *endp != '\0') return std::nullopt;
    if (v > options.maxBodyBytes) {
      tooLarge = true;
      return std::nullopt;
    }
    bodyLength = size_t(v);
  } else if (req.header("Transfer-Encoding")) {
    return std::nullopt;  // the daemon always sends a length
  }
  // `head` points into `buffer` and must not be used from here on; `req` holds its own copies.
  buffer.erase(0, headEnd + 4);
  while (buffer.size() < bodyLength)
    if (!readMore(fd, buffer)) return std::nullopt;
  req.body = buffer.substr(0, bodyLength);
  buffer.erase(0, bodyLength);
  return req;
}

void FixtureHttp::Impl::serveConnection(int fd) {
  std::string buffer;
  for (;;) {
    bool tooLarge = false;
    auto req = readRequest(fd, buffer, tooLarge);
    if (!req) {
      if (tooLarge) sendAll(fd, responseText(ScriptedAnswer::withStatus(413), false));
      return;
    }
    auto connection = lower(req->header("Connection").value_or(""));
    // HTTP/1.1 connections persist unless told otherwise; for other versions the client has to
    // ask.
    bool keepAlive = req->version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";

    ScriptedAnswer answer;
    {
      std::lock_guard lock(mu);
      ++counts[req->target];
      auto it = scripts.find(req->target);
      // A copy, so a script() call made while this request is held affects later requests only.
      answer = it == scripts.end() ? others : it->second;
      if (recorded.size() < options.maxRecorded) recorded.push_back(*req);
      // Raised under the same lock as `counts`, so a test that sees the request counted also sees
      // it held.
      if (answer.gate || answer.delay.count() > 0) ++heldCounts[req->target];
      changed.notify_all();
    }
    // `mu` is not held while waiting, or one held request would block the others and the test's
    // own calls. Delay and gate add up when both are set. The gate's result is ignored: if
    // `gateGuard` runs out, the answer is sent anyway.
    if (answer.gate || answer.delay.count() > 0) {
      auto isStopping = [this] { return stopping.load(); };
      // A gate nobody opens waits out the delay, or less when stopping.
      if (answer.delay.count() > 0) Gate().wait(answer.delay, isStopping);
      if (answer.gate) answer.gate->wait(options.gateGuard, isStopping);
      std::lock_guard lock(mu);
      --heldCounts[req->target];
      changed.notify_all();
    }
    if (stopping || answer.hangUp) return;
    if (!sendAll(fd, responseText(answer, keepAlive)) || !keepAlive) return;
  }
}

void FixtureHttp::Impl::reapFinished() {
  std::lock_guard lock(connMu);
  for (auto it = conns.begin(); it != conns.end();) {
    // `done` is the last thing a connection thread sets, so this join does not wait on a client.
    if (it->done) {
      it->thread.join();
      ::close(it->fd);
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void FixtureHttp::Impl::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // The destructor sets `stopping` before it shuts the listener to wake accept4(); a connection
    // accepted at that moment is dropped.
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Called before locking because it takes `connMu` itself, and before the limit check so that
    // ended connections do not count.
    reapFinished();
    std::lock_guard lock(connMu);
    if (conns.size() >= options.maxConnections) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Once send() has been blocked for 30 s by a client that does not read, it fails and the
    // connection thread ends.
    timeval sendGuard{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendGuard, sizeof sendGuard);
    ++accepted;
    // The thread keeps a reference to its entry. std::list leaves entries in place as others come
    // and go; a vector would move them.
    Conn& c = conns.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c] {
      serveConnection(c.fd);
      // The socket stays open until the destructor or the reaper has
      // joined, so its number is never reused while shutdown() may reach it.
      ::shutdown(c.fd, SHUT_RDWR);
      c.done = true;
    });
  }
}

// The socket listens and the real port is known before the acceptor starts, so a returned server
// can be connected to at once, also when port 0 let the kernel choose.
p2p::Result<std::unique_ptr<FixtureHttp>> FixtureHttp::start(FixtureHttpOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return p2p::fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(impl->options.port);
  if (::inet_pton(AF_INET, impl->options.address.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return p2p::fail("bad address " + impl->options.address);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return p2p::fail("listen on " + impl->options.address + ":" + std::to_string(impl->options.port) + ": " +
                     std::strerror(err));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl->listenFd = fd;
  impl->port = ntohs(a.sin_port);
  impl->acceptor = std::thread([raw = impl.get()] { raw->acceptLoop(); });
  return std::unique_ptr<FixtureHttp>(new FixtureHttp(std::move(impl)));
}

FixtureHttp::FixtureHttp(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After the acceptor is joined no connection can be added. Every socket is then shut before the
// first join, so the threads wind down together; one held at a gate notices `stopping` within its
// 50 ms slice and leaves without answering.
FixtureHttp::~FixtureHttp() {
  impl_->stopping = true;
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->listenFd);
  std::lock_guard lock(impl_->connMu);
  for (auto& c : impl_->conns) ::shutdown(c.fd, SHUT_RDWR);
  for (auto& c : impl_->conns) {
    c.thread.join();
    ::close(c.fd);
  }
  impl_->conns.clear();
}

uint16_t FixtureHttp::port() const { return impl_->port; }

void FixtureHttp::script(std::string target, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(target)] = std::move(answer);
}

void FixtureHttp::scriptOthers(ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->others = std::move(answer);
}

std::vector<RecordedRequest> FixtureHttp::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

size_t FixtureHttp::count(std::string_view target) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(target);
  return it == impl_->counts.end() ? 0 : it->second;
}

size_t FixtureHttp::held(std::string_view target) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->heldCounts.find(target);
  return it == impl_->heldCounts.end() ? 0 : it->second;
}

// `cond` runs without the lock, because count(), held() and requests() lock `mu` themselves and
// would deadlock. On timeout it is asked once more, so a change right at the deadline still
// counts.
bool FixtureHttp::waitUntil(const std::function<bool(const FixtureHttp&)>& cond,
                            std::chrono::milliseconds guard) const {
  auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (cond(*this)) return true;
    std::unique_lock lock(impl_->mu);
    if (impl_->changed.wait_until(lock, end) == std::cv_status::timeout) {
      lock.unlock();
      return cond(*this);
    }
  }
}

// `heldCounts` is left alone: a request still held lowers its own count later, and from a cleared
// entry that would wrap below zero.
void FixtureHttp::forgetRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
  impl_->counts.clear();
}

uint64_t FixtureHttp::connectionsAccepted() const { return impl_->accepted; }

// ------------------------------------------------------------ documents --

std::string healthDocument(std::string_view network, std::string_view genesis, std::string_view checkpoint,
                           std::string_view extra) {
  std::string doc = "{\"network\":\"" + std::string(network) + "\",\"genesis\":\"" + std::string(genesis) +
                    "\",\"checkpoint\":\"" + std::string(checkpoint) + "\"";
  // `extra` is raw JSON members without a leading comma: "height":120 makes the document end in
  // ,"height":120}.
  if (!extra.empty()) doc += "," + std::string(extra);
  doc += "}";
  return doc;
}

std::string ownChainHealth(std::string_view extra) {
  return healthDocument(chainNetwork, chainGenesis, chainCheckpoint, extra);
}

std::string jsonOfSize(size_t size) {
  // The two quotes count towards the size: 5 gives "aaa" in quotes, and the smallest result is the
  // empty string of 2 bytes.
  if (size < 2) size = 2;
  return "\"" + std::string(size - 2, 'a') + "\"";
}

// Both servers use fixed ports, so a second set in the same network namespace fails to start.
// Targets match exactly, query string included; any other gets the default 404.
p2p::Result<LocalServices> LocalServices::start() {
  LocalServices s;
  FixtureHttpOptions node;
  node.port = nodeApiPort;
  auto n = FixtureHttp::start(node);
  if (!n) return n.error();
  s.node = std::move(*n);
  std::string prefix(nodeApiPrefix);
  s.node->script(prefix + "/health", ScriptedAnswer::json(ownChainHealth("\"height\":120")));
  s.node->script(prefix + "/mempool", ScriptedAnswer::json(std::string(sampleMempool)));
  s.node->script(prefix + "/blocks?start=100&limit=16", ScriptedAnswer::json(std::string(sampleBlocks)));

  FixtureHttpOptions pool;
  pool.port = poolServicePort;
  auto p = FixtureHttp::start(pool);
  // Returning here destroys `s`, which stops the node server started above.
  if (!p) return p.error();
  s.pool = std::move(*p);
  s.pool->script(std::string(poolTarget), ScriptedAnswer::json(std::string(samplePoolAnswer)));
  return s;
}

}  // namespace qiv::e2e
