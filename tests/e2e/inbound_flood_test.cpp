// Floods of silent TCP connections against a running node, from one
// address or from many, while an honest js-libp2p peer on another address
// of the same link keeps dialling it. The silent connections may take only
// their share of the node's pending handshakes, so the honest peer's dials
// all succeed, promptly, over Noise and TLS alike.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "js_qiv_peer.h"
#include "json_line.h"
#include "linked_network.h"
#include "netns.h"
#include "p2p/net/connmgr/resource_limits.h"
#include "qiv_node.h"
#include "silent_flood.h"

namespace qiv::e2e {
namespace {

constexpr const char* kNodeAddress = "10.78.0.1";
constexpr const char* kHonestAddress = "10.78.0.2";  // the far end's first address, js's source
constexpr size_t kHonestDials = 12;
constexpr double kDialBoundMs = 2000;

std::string floodSource(size_t i) { return "10.78.1." + std::to_string(10 + i); }

// Open descriptors of a process.
size_t descriptorsOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// The most descriptors a process had open while this lived, sampled.
class DescriptorWatch {
 public:
  explicit DescriptorWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            most_ = std::max(most_.load(), descriptorsOf(pid));
            std::this_thread::sleep_for(Millis(100));
          }
        }) {}
  ~DescriptorWatch() {
    stop_ = true;
    thread_.join();
  }
  size_t most() const { return most_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> most_{0};
  std::thread thread_;
};

struct Flood {
  const char* name;
  size_t sources;    // 0: as many as the node's pending-handshake pool has room for
  size_t perSource;
};

// Many sources, each at the per-source bound, together above the old
// shared pool of 64 but within this machine's: the node must serve them
// and the honest peer alike.
size_t manySources() {
  auto limits = p2p::connmgr::systemLimits();
  size_t room = limits.maxPendingInbound / 2 / limits.maxPendingInboundPerSource;
  return std::clamp<size_t>(room, 1, 32);
}

class InboundFlood : public ::testing::TestWithParam<Flood> {};

TEST_P(InboundFlood, HonestDialsStillSucceed) {
  const Flood& flood = GetParam();
  if (!jsInstalled()) GTEST_SKIP() << "js-libp2p is not installed (scripts/npm-deps.sh)";
  if (auto st = enterPrivateNetwork(); !st) GTEST_SKIP() << "no private network: " << st.error().message;
  auto net = LinkedNetwork::create(std::string(kNodeAddress) + "/16", std::string(kHonestAddress) + "/16");
  if (!net) GTEST_SKIP() << "no linked network: " << net.error().message;
  const size_t sources = flood.sources ? flood.sources : manySources();
  FloodPlan plan;
  for (size_t i = 0; i < sources; ++i) {
    plan.sources.push_back(floodSource(i));
    auto st = (*net)->addAddress(floodSource(i) + "/16");
    ASSERT_TRUE(st) << st.error().message;
  }
  plan.perSource = flood.perSource;
  plan.target = kNodeAddress;

  NodeStart how;
  how.program = daemonBinary();
  how.p2pPort = 20001;
  how.bridgePort = 21001;
  auto node = QivNode::start(how);
  ASSERT_TRUE(node) << node.error().message;
  plan.port = (*node)->p2pPort();
  const pid_t pid = (*node)->process().pid();
  const size_t idleDescriptors = descriptorsOf(pid);

  auto flooding = (*net)->run([&] { return SilentFlood::start(plan); });
  ASSERT_TRUE(flooding) << flooding.error().message;
  auto& f = **flooding;
  // Every slot has been let in once, or turned away and come back.
  const uint64_t slots = sources * flood.perSource;
  for (int i = 0; i < 100 && f.figures().connects + f.figures().refused < slots; ++i)
    std::this_thread::sleep_for(Millis(100));

  std::vector<interop::JsonLine> dials;
  size_t mostDescriptors = 0;
  {
    DescriptorWatch watch(pid);
    const std::string target =
        "/ip4/" + std::string(kNodeAddress) + "/tcp/" + std::to_string(plan.port) + "/p2p/" + (*node)->id();
    auto js = (*net)->run([&] {
      SpawnOptions o;
      o.program = nodeExecutable();
      o.cwd = interopFolder().string();
      o.args = {"--import", "./polyfill.mjs", "dial_series.mjs", target, "--count", std::to_string(kHonestDials),
                "--pause", "200", "--timeout", "5000"};
      return Process::spawn(o);
    });
    ASSERT_TRUE(js) << js.error().message;
    auto status = (*js)->waitExit(Millis(120'000));
    ASSERT_TRUE(status) << "the js dialer did not finish; stderr:\n" << (*js)->err().text();
    EXPECT_EQ(*status, ExitStatus::exitedWith(0)) << (*js)->err().text();
    for (const auto& line : (*js)->out().lines()) {
      auto parsed = interop::JsonLine::parse(line);
      if (parsed && parsed->str("event") == "dial") dials.push_back(*parsed);
    }
    mostDescriptors = watch.most();
  }
  auto figures = f.figures();
  flooding->reset();
  auto exit = (*node)->stop();
  EXPECT_EQ(exit, std::optional<ExitStatus>(ExitStatus::exitedWith(0))) << (*node)->log();

  ASSERT_EQ(dials.size(), kHonestDials);
  std::vector<double> ms;
  size_t ok = 0;
  for (const auto& d : dials) {
    SCOPED_TRACE(d.text());
    bool succeeded = d.boolean("ok").value_or(false);
    double took = d.number("ms").value_or(1e9);
    EXPECT_TRUE(succeeded) << "an honest dial failed";
    EXPECT_LT(took, kDialBoundMs) << "an honest dial was held up";
    if (succeeded) ms.push_back(took), ++ok;
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "[ figure ] %s (%zu sources x %zu silent): honest dials %zu/%zu ok, latency ms min %.1f median %.1f max %.1f;"
      " daemon descriptors idle %zu, most %zu; flood connects %llu, closed by the node %llu, refused %llu\n",
      flood.name, sources, flood.perSource, ok, dials.size(), ms.empty() ? 0.0 : ms.front(),
      ms.empty() ? 0.0 : ms[ms.size() / 2], ms.empty() ? 0.0 : ms.back(), idleDescriptors, mostDescriptors,
      (unsigned long long)figures.connects, (unsigned long long)figures.closed, (unsigned long long)figures.refused);
}

INSTANTIATE_TEST_SUITE_P(Floods, InboundFlood,
                         ::testing::Values(Flood{"OneAddress64", 1, 64}, Flood{"OneAddress1000", 1, 1000},
                                           Flood{"ManyAddresses", 0, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qiv::e2e
