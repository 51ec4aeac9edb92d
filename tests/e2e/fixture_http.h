#pragma once
// Scriptable HTTP/1.1 servers that stand in for a node's local services:
// the full node's API (GET /qiv-mainnet/<path>) and the mining-pool service
// (POST /p2p-public). Each answer is chosen by the exact request target and
// may be held back by a delay or a gate the test opens; every request is
// recorded (method, target, headers, body) so a test can tell whether the
// daemon called its local service at all.
//
// A server runs on threads of its own (one accepting, one per connection),
// with blocking sockets: plain enough to trust as a fixture. Connections
// are kept alive as HTTP/1.1 says, since the daemon's client reuses them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/base/result.h"

namespace qiv::e2e {

// The daemon's local services listen on these fixed loopback ports; tests
// that serve them run in a network namespace of their own.
inline constexpr uint16_t nodeApiPort = 18743;
inline constexpr uint16_t poolServicePort = 18745;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (letter case ignored), or nothing.
std::optional<std::string> headerValue(const Headers& headers, std::string_view name);

// Holds the answers that wait on it until the test opens it.
class Gate {
 public:
  void open();
  bool isOpen() const;
  // True once open; false when `guard` passes first or `stopping` holds.
  bool wait(std::chrono::milliseconds guard, const std::function<bool()>& stopping) const;

 private:
  struct State;
  std::shared_ptr<State> state_ = makeState();
  static std::shared_ptr<State> makeState();
};

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  std::string contentType = "application/json";
  Headers headers;  // further header fields, e.g. {"Location", "/elsewhere"}
  // Sent as one chunk of a chunked body instead of with a Content-Length.
  bool chunked = false;
  // Waited for before the answer is written.
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;
  // No answer at all: the request is read and counted, then the
  // connection is closed.
  bool hangUp = false;

  static ScriptedAnswer json(std::string body) {
    ScriptedAnswer a;
    a.body = std::move(body);
    return a;
  }
  static ScriptedAnswer withStatus(unsigned status, std::string body = {}) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static ScriptedAnswer heldBy(std::shared_ptr<Gate> gate, std::string body) {
    ScriptedAnswer a = json(std::move(body));
    a.gate = std::move(gate);
    return a;
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  Headers headers;      // as received, in order
  std::string body;
  std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

struct FixtureHttpOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  // Further connections are closed at once.
  size_t maxConnections = 64;
  // A request head or body larger than this is answered 413 and the
  // connection closed.
  size_t maxHeadBytes = 16 * 1024;
  size_t maxBodyBytes = 1u << 20;
  // Requests recorded; later ones are counted but not kept.
  size_t maxRecorded = 4096;
  // An answer waits on its gate at most this long (then it is sent
  // anyway), so a test that forgets a gate cannot hang the fixture.
  std::chrono::milliseconds gateGuard{60'000};
};

class FixtureHttp {
 public:
  static p2p::Result<std::unique_ptr<FixtureHttp>> start(FixtureHttpOptions options);
  ~FixtureHttp();  // closes the listener and every connection, joins the threads
  FixtureHttp(const FixtureHttp&) = delete;
  FixtureHttp& operator=(const FixtureHttp&) = delete;

  uint16_t port() const;

  // The answer to requests whose target is exactly `target` (any method),
  // replacing an earlier one.
  void script(std::string target, ScriptedAnswer answer);
  // The answer to requests no script names (at first 404, empty body).
  void scriptOthers(ScriptedAnswer answer);

  std::vector<RecordedRequest> requests() const;
  // Requests received (their head and body complete) for `target`.
  size_t count(std::string_view target) const;
  // Requests for `target` whose answer is being held (delay or gate).
  size_t held(std::string_view target) const;
  // Waits until `cond` holds, re-checked on every change; false when
  // `guard` passes first.
  bool waitUntil(const std::function<bool(const FixtureHttp&)>& cond,
                 std::chrono::milliseconds guard = std::chrono::milliseconds(30'000)) const;
  void forgetRequests();
  uint64_t connectionsAccepted() const;

  struct Impl;

 private:
  explicit FixtureHttp(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The health document of a local full node: the three identity members,
// then `extra` (members written as JSON text, e.g. "\"height\":5"),
// compact. Defaults name this chain.
std::string healthDocument(std::string_view network, std::string_view genesis, std::string_view checkpoint,
                           std::string_view extra = {});
std::string ownChainHealth(std::string_view extra = {});

// A JSON document of exactly `size` bytes (at least 2): a string of 'a's.
std::string jsonOfSize(size_t size);

// Both local services of a node on their fixed ports, scripted with a
// well-behaved node (health of this chain, a memory pool, a block list;
// 404 otherwise) and a pool that answers every request {"ok":true}.
struct LocalServices {
  std::unique_ptr<FixtureHttp> node;
  std::unique_ptr<FixtureHttp> pool;

  static p2p::Result<LocalServices> start();
};

inline constexpr std::string_view nodeApiPrefix = "/qiv-mainnet";
inline constexpr std::string_view poolTarget = "/p2p-public";
inline constexpr std::string_view sampleMempool = R"({"count":2,"txs":["aa","bb"]})";
inline constexpr std::string_view sampleBlocks = R"({"blocks":[{"height":100},{"height":101}]})";
inline constexpr std::string_view samplePoolAnswer = R"({"ok":true})";

}  // namespace qiv::e2e
