#pragma once
// The simplest HTTP/1.1 pieces the bridge benchmark needs, on blocking
// sockets: a thread-per-connection server that answers fixed documents
// (the "trivial server" the bridge is compared with, and the stand-in for
// the local full node), and a keep-alive client.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/result.h"

namespace qiv::bench {

class TrivialServer {
 public:
  // Documents by request target; every other target gets 404.
  explicit TrivialServer(std::map<std::string, std::string> documents) : docs_(std::move(documents)) {}
  ~TrivialServer();
  p2p::Status start(const std::string& ip, uint16_t port);
  void stop();
  uint64_t served() const { return served_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  std::map<std::string, std::string> docs_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> served_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
};

// The same documents from one thread: an epoll loop over non-blocking
// sockets, as the daemon serves from its one event loop. A second yardstick
// beside the thread-per-connection server, which spreads its clients over
// as many threads as there are connections.
class SingleThreadServer {
 public:
  explicit SingleThreadServer(std::map<std::string, std::string> documents) : docs_(std::move(documents)) {}
  ~SingleThreadServer();
  p2p::Status start(const std::string& ip, uint16_t port);
  void stop();

 private:
  void loop();

  std::map<std::string, std::string> docs_;
  int listenFd_ = -1, epollFd_ = -1, wakeFd_ = -1;
  std::thread thread_;
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

class HttpClient {
 public:
  HttpClient(std::string ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}
  ~HttpClient();
  // GET on the kept-alive connection, reconnecting when the server closed it.
  p2p::Result<HttpReply> get(const std::string& target);

 private:
  p2p::Status connectNow();
  void closeNow();
  std::string ip_;
  uint16_t port_;
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace qiv::bench
