/*
 * Serves a fixed set of documents over HTTP/1.1 in two ways, and fetches them with a keep-alive
 * client. Both servers collect bytes until a blank line ends a request head, have answerFor build
 * the reply, and cut that head from the buffer so that later requests already received are kept.
 * One server gives each connection a blocking thread; the other runs all its connections through
 * one epoll loop. Their threads read the document map without a lock, so it must not change after
 * start. Both destructors call stop, which joins the threads before the members go away.
 */
#include "plain_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

namespace qiv::bench {
namespace {

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads until `buf` holds a whole head; false when the peer went away or
// the head grows past 64 KiB.
bool readHead(int fd, std::string& buf, size_t& headEnd) {
  char chunk[16384];
  for (;;) {
    // Searching before receiving lets a head that is already buffered be used without another
    // read. For "GET / HTTP/1.1" and its blank line, pos is 14 and headEnd 18; bytes past headEnd
    // stay in `buf` for the caller.
    auto pos = buf.find("\r\n\r\n");
    if (pos != std::string::npos) {
      headEnd = pos + 4;
      return true;
    }
    // Checked only while no head is complete, and before the next read, so the buffer can reach
    // 65536 + 16384 = 81920 bytes.
    if (buf.size() > 65536) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
  }
}

std::optional<size_t> contentLength(const std::string& head) {
  size_t p = 0;
  while ((p = head.find("\r\n", p)) != std::string::npos) {
    p += 2;
    static constexpr char name[] = "content-length:";
    // `sizeof name` counts the closing NUL, so the name is 15 characters; this test keeps the
    // comparison inside `head`.
    if (head.size() - p < sizeof name - 1) break;
    // stoul skips the blank after the colon and stops at the carriage return, so " 19\r\n" gives
    // 19.
    if (strncasecmp(head.data() + p, name, sizeof name - 1) == 0) return std::stoul(head.substr(p + sizeof name - 1));
  }
  return std::nullopt;
}

// The answer to one request head (`head` up to its blank line).
std::string answerFor(const std::map<std::string, std::string>& docs, std::string_view head) {
  auto lineEnd = head.find("\r\n");
  // The target lies between the first two spaces, both of which must be on the request line. In
  // "GET /qiv-self HTTP/1.1" they are at 3 and 13, which gives the nine characters from 4. The
  // method itself is not looked at.
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  std::string target = (sp1 < lineEnd && sp2 < lineEnd) ? std::string(head.substr(sp1 + 1, sp2 - sp1 - 1)) : "";
  auto it = docs.find(target);
  if (it == docs.end())
    return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n\r\n404 page not found\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(it->second.size()) + "\r\n\r\n" + it->second;
}

}  // namespace

TrivialServer::~TrivialServer() { stop(); }

p2p::Status TrivialServer::start(const std::string& ip, uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // On failure no thread has been started and the descriptor stays in listenFd_, where stop()
  // finds and closes it.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 256) != 0)
    return p2p::fail(std::string("trivial server: ") + std::strerror(errno));
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

void TrivialServer::stop() {
  // Makes a second call, such as the destructor's after an explicit stop, do nothing. The flag is
  // never cleared, so a stopped server cannot be started again.
  if (stopping_.exchange(true)) return;
  // Wakes the acceptor out of a blocking accept4. It is joined before the connections are touched,
  // so no worker can be added after that.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // A worker waiting in recv on an idle keep-alive connection returns only once its socket is
    // shut down; without this the joins below could wait forever.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  // Closed last, when the acceptor can no longer be using the number.
  if (listenFd_ >= 0) ::close(listenFd_);
}

void TrivialServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    noDelay(fd);
    std::lock_guard lock(mu_);
    conns_.push_back(fd);
    // Finished threads stay in workers_ until stop() joins them, so the list grows by one for each
    // connection accepted.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TrivialServer::serve(int fd) {
  std::string buf;
  for (;;) {
    size_t headEnd = 0;
    if (!readHead(fd, buf, headEnd)) break;
    auto lineEnd = buf.find("\r\n");
    auto sp1 = buf.find(' ');
    auto sp2 = buf.find(' ', sp1 + 1);
    std::string target = (sp1 < lineEnd && sp2 < lineEnd) ? buf.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    std::string reply = answerFor(docs_, std::string_view(buf).substr(0, headEnd));
    buf.erase(0, headEnd);
    if (!sendAll(fd, reply)) break;
    // Counts replies handed to the socket in full, 404 answers included.
    served_.fetch_add(1);
  }
  ::close(fd);
}

SingleThreadServer::~SingleThreadServer() { stop(); }

p2p::Status SingleThreadServer::start(const std::string& ip, uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 256) != 0)
    return p2p::fail(std::string("single-thread server: ") + std::strerror(errno));
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  // The loop waits without a timeout, so stop() needs a descriptor it can make readable to wake
  // it.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (int fd : {listenFd_, wakeFd_}) {
    epoll_event ev{};
    // Without EPOLLET the events are level-triggered: a descriptor is reported again for as long
    // as it has something to read.
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
  }
  thread_ = std::thread([this] { loop(); });
  return {};
}

void SingleThreadServer::stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The loop uses all three descriptors, so they are closed only after it has ended.
  thread_.join();
  ::close(wakeFd_);
  ::close(epollFd_);
  ::close(listenFd_);
}

void SingleThreadServer::loop() {
  // Per connection: the bytes of a head read so far. Answers are small
  // enough for the socket buffer, so a send either takes all or the
  // connection is dropped.
  std::unordered_map<int, std::string> pending;
  epoll_event events[64];
  char chunk[16384];
  for (;;) {
    int n = ::epoll_wait(epollFd_, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        // `pending` has an entry for every open connection, so closing its keys closes them all.
        for (auto& [c, buf] : pending) ::close(c);
        return;
      }
      if (fd == listenFd_) {
        int c;
        // Takes every waiting connection; the listener is non-blocking, so an empty queue ends the
        // loop instead of stalling the other clients.
        while ((c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
          noDelay(c);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, c, &ev);
          // Creates an empty entry at once, so that a client which never sends anything is still
          // closed on shutdown.
          pending[c];
        }
        continue;
      }
      auto& buf = pending[fd];
      // One read per event keeps a busy client from holding up the rest; what remains raises the
      // event again.
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      bool drop = got <= 0 && !(got < 0 && errno == EAGAIN);
      if (got > 0) buf.append(chunk, size_t(got));
      std::string replies;
      // Several requests may arrive in one read; their answers are joined in order and go out in
      // one send.
      for (size_t end; !drop && (end = buf.find("\r\n\r\n")) != std::string::npos;) {
        replies += answerFor(docs_, std::string_view(buf).substr(0, end + 4));
        buf.erase(0, end + 4);
      }
      if (!drop && !replies.empty()) {
        ssize_t sent = ::send(fd, replies.data(), replies.size(), MSG_NOSIGNAL);
        drop = sent != ssize_t(replies.size());
      }
      // Complete heads are already cut out, so the limit applies to an unfinished one. The erase
      // comes last because `buf` refers into the map.
      if (drop || buf.size() > 65536) {
        ::close(fd);
        pending.erase(fd);
      }
    }
  }
}

HttpClient::~HttpClient() { closeNow(); }

void HttpClient::closeNow() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Leftover bytes from the old connection would otherwise be read as the start of the next reply.
  buffered_.clear();
}

p2p::Status HttpClient::connectNow() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The text is built before closeNow(), whose close could overwrite errno.
    auto err = std::string("connect: ") + std::strerror(errno);
    closeNow();
    return p2p::fail(err);
  }
  noDelay(fd_);
  return {};
}

p2p::Result<HttpReply> HttpClient::get(const std::string& target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only a reused connection earns a second attempt: it may have been closed while idle, and
    // repeating a GET is harmless. closeNow() resets fd_, so that attempt dials anew, and a
    // failure there is final.
    bool reused = fd_ >= 0;
    if (!reused)
      if (auto st = connectNow(); !st) return st.error();
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + ip_ + ":" + std::to_string(port_) + "\r\n\r\n";
    size_t headEnd = 0;
    if (!sendAll(fd_, req) || !readHead(fd_, buffered_, headEnd)) {
      closeNow();
      if (reused) continue;  // the server closed an idle connection
      return p2p::fail("connection lost");
    }
    std::string head = buffered_.substr(0, headEnd);
    buffered_.erase(0, headEnd);
    HttpReply reply;
    // In "HTTP/1.1 200 OK" the status is the three characters from 9, so a head needs at least 12.
    if (head.size() < 12) return p2p::fail("malformed status line");
    reply.status = unsigned(std::stoul(head.substr(9, 3)));
    size_t len = contentLength(head).value_or(0);
    char chunk[65536];
    // readHead may already have taken in part or all of the body; only the rest is received here.
    while (buffered_.size() < len) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closeNow();
        return p2p::fail("body cut short");
      }
      buffered_.append(chunk, size_t(n));
    }
    reply.body = buffered_.substr(0, len);
    buffered_.erase(0, len);
    // Dropping the connection now lets the next get() dial at once instead of first failing on a
    // closed one.
    if (head.find("Connection: close") != std::string::npos) closeNow();
    return reply;
  }
  return p2p::fail("connection lost");
}

}  // namespace qiv::bench
