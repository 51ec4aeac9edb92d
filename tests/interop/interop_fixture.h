#pragma once
// Shared pieces of the interop tests: skipping when js's packages are not
// installed, the security pairings, and small conversions for comparisons.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host_runner.h"
#include "js_peer.h"
#include "test_protocols.h"

namespace qiv::interop {

// The agent version the js peers announce in these tests, so identify can
// be checked exactly.
inline constexpr const char* kJsAgent = "interop-js/1.0";
inline constexpr const char* kIdentify = "/ipfs/id/1.0.0";
inline constexpr const char* kIdentifyPush = "/ipfs/id/push/1.0.0";
inline constexpr const char* kPing = "/ipfs/ping/1.0.0";
inline constexpr const char* kTls = "/tls/1.0.0";
inline constexpr const char* kNoise = "/noise";

// One security setting on both sides, and the protocol each direction
// ends up with: js proposes Noise first, we propose TLS first.
struct SecurityCase {
  std::string name;
  std::string js;  // peer.mjs --security
  std::vector<std::string> ours;
  std::string whenWeDial;
  std::string whenJsDials;
};

inline std::vector<SecurityCase> securityCases() {
  return {
      {"Noise", "noise", {kNoise}, kNoise, kNoise},
      {"Tls", "tls", {kTls}, kTls, kTls},
      {"Both", "both", {kTls, kNoise}, kTls, kNoise},
  };
}

// Test names and failure messages show the case's name, not its bytes.
inline void PrintTo(const SecurityCase& c, std::ostream* os) { *os << c.name; }

inline std::string caseName(const ::testing::TestParamInfo<SecurityCase>& info) { return info.param.name; }

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!jsPackagesInstalled()) GTEST_SKIP() << "js packages not installed (run scripts/npm-deps.sh)";
  }
};

class SecurityTest : public InteropTest, public ::testing::WithParamInterface<SecurityCase> {};

// The address without a trailing /p2p/<id>, as text.
inline std::string withoutPeer(const std::string& addr) {
  auto at = addr.rfind("/p2p/");
  return at == std::string::npos ? addr : addr.substr(0, at);
}

inline std::set<std::string> texts(const std::vector<p2p::Multiaddr>& addrs) {
  std::set<std::string> out;
  for (auto& a : addrs) out.insert(a.toString());
  return out;
}

inline std::set<std::string> withoutPeers(const std::vector<std::string>& addrs) {
  std::set<std::string> out;
  for (auto& a : addrs) out.insert(withoutPeer(a));
  return out;
}

// Polls `cond` until it holds or `bound` passes: for state another thread
// updates just after the peer has seen the outcome.
inline bool eventually(const std::function<bool()>& cond, Millis bound = kEventWait) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(10));
  }
  return true;
}

inline p2p::Context opContext() { return p2p::Context::background().withTimeout(kOpTimeout); }

inline std::string errorOf(const p2p::Status& s) { return s ? std::string() : s.error().message; }
template <class T>
std::string errorOf(const p2p::Result<T>& r) {
  return r ? std::string() : r.error().message;
}

// Takes the value of a Result or ends the test with its error.
#define INTEROP_ASSIGN(lhs, expr)                                   \
  auto lhs##_result = (expr);                                       \
  ASSERT_TRUE(lhs##_result) << lhs##_result.error().message;        \
  auto lhs = std::move(*lhs##_result)

}  // namespace qiv::interop
