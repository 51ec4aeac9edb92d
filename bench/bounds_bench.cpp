// What this machine allows, for bench/run-all.sh to set our figures
// against, measured in the same run (nothing asserted):
//   1. a raw loopback TCP copy, one stream: a thread sending 256 KiB
//      writes, another receiving, no protocol and no encryption;
//   2. a TCP ping-pong: 64-byte round trips on one warm loopback socket
//      pair, each side answering from a thread of its own.
//
//   bounds_bench [--bytes N] [--repeat N] [--round-trips N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/figures.h"

namespace {

using namespace qiv::bench;
using Ms = std::chrono::duration<double, std::milli>;

// With no flags, each copy moves 1ull << 30 bytes (1 GiB), and repeat gives three copies, so three
// samples in the throughput row.
struct Settings {
  uint64_t bytes = 1ull << 30;
  size_t repeat = 3;
  size_t roundTrips = 2000;
};

// A connected loopback socket pair.
std::optional<std::pair<int, int>> socketPair(std::string& error) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero at bind, so the kernel picks a free port; getsockname then writes it
  // into `a`, which connect below dials.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error = std::string("listen: ") + std::strerror(errno);
    if (listener >= 0) ::close(listener);
    return std::nullopt;
  }
  int out = ::socket(AF_INET, SOCK_STREAM, 0);
  // One thread can make both ends, because the kernel completes the handshake from the listen
  // backlog before accept is called.
  if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    ::close(out), ::close(listener);
    return std::nullopt;
  }
  int in = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  // The connecting end comes first, the accepted end second; the caller owns and closes both.
  return std::pair(out, in);
}

Row rawCopy(const Settings& s) {
  Row row{"raw loopback TCP copy, one stream", "kernel", "Gbit/s", {}, "", false};
  for (size_t i = 0; i < s.repeat; ++i) {
    auto pair = socketPair(row.error);
    if (!pair) return row;
    auto [out, in] = *pair;
    auto start = std::chrono::steady_clock::now();
    // The thread borrows `s` by reference, which holds because the join below comes before this
    // function returns.
    std::thread writer([&, out = out] {
      std::vector<char> buf(256 * 1024, 1);
      for (uint64_t left = s.bytes; left > 0;) {
        // The last write shrinks to what is left, and MSG_NOSIGNAL turns a vanished peer into an
        // error return instead of a fatal SIGPIPE.
        auto n = ::send(out, buf.data(), std::min<uint64_t>(left, buf.size()), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= uint64_t(n);
      }
    });
    std::vector<char> buf(256 * 1024);
    uint64_t got = 0;
    while (got < s.bytes) {
      auto n = ::recv(in, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += uint64_t(n);
    }
    // The clock stops when the receiver has its last byte, so the join is not counted, while
    // starting the writer thread is.
    double ms = Ms(std::chrono::steady_clock::now() - start).count();
    writer.join();
    ::close(out), ::close(in);
    if (got != s.bytes) {
      row.error = "the copy stopped early";
      return row;
    }
    // Bytes to gigabits per second: 1073741824 bytes in 500 ms is 8589934592 bits over 0.5 s,
    // about 17.18 Gbit/s.
    row.samples.push_back(double(s.bytes) * 8 / (ms / 1000) / 1e9);
  }
  return row;
}

// Moves exactly n bytes one way, looping because TCP may split even a small message; false on an
// error or a closed peer.
bool full(int fd, char* buf, size_t n, bool sending) {
  for (size_t done = 0; done < n;) {
    auto k = sending ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL) : ::recv(fd, buf + done, n - done, 0);
    if (k <= 0) return false;
    done += size_t(k);
  }
  return true;
}

Row pingPong(const Settings& s) {
  Row row{"TCP ping-pong, 64 B round trip", "kernel", "ms", {}, "", false};
  auto pair = socketPair(row.error);
  if (!pair) return row;
  auto [a, b] = *pair;
  // Without TCP_NODELAY, Nagle's algorithm could hold a small message back until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The first 100 rounds are not sampled: the default 2000 gives 2100 exchanges and 2000 samples.
  // Both threads count to the same total, so the answerer ends by itself.
  const size_t warmup = 100, total = warmup + s.roundTrips;
  std::thread answerer([&, b = b] {
    char buf[64];
    for (size_t i = 0; i < total; ++i)
      if (!full(b, buf, sizeof buf, false) || !full(b, buf, sizeof buf, true)) return;
  });
  char buf[64] = {};
  for (size_t i = 0; i < total; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!full(a, buf, sizeof buf, true) || !full(a, buf, sizeof buf, false)) {
      // Leaves by break, not return, since destroying a joinable std::thread would terminate the
      // program.
      row.error = "the exchange stopped early";
      break;
    }
    if (i >= warmup) row.samples.push_back(Ms(std::chrono::steady_clock::now() - start).count());
  }
  answerer.join();
  ::close(a), ::close(b);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    unsigned long long n = std::strtoull(argv[i + 1], nullptr, 10);
    // strtoull gives 0 for text without digits, so "--bytes abc" ends in the usage message, as
    // does an explicit 0.
    if (n == 0) a = "?";
    if (a == "--bytes") s.bytes = n;
    else if (a == "--repeat") s.repeat = n;
    else if (a == "--round-trips") s.roundTrips = n;
    else {
      std::fputs("usage: bounds_bench [--bytes N] [--repeat N] [--round-trips N]\n", stderr);
      return 2;
    }
  }
  Table table;
  // The two measurements run one after the other, so they do not compete for the machine. A failed
  // one leaves its message in its row, and the exit status is still 0.
  table.add(rawCopy(s));
  table.add(pingPong(s));
  table.print();
  return 0;
}
