/*
 * Keeps a second network namespace alive by leaving a thread in it, and joins it to the caller's
 * by a veth pair set up with the ip command. make() starts the thread, has it enter a namespace of
 * its own, creates the pair from the caller's side and then configures the far end from the
 * thread. Work crosses over through post(), which queues jobs that the thread takes in order.
 * Which network an ip command changes depends on the thread that issues it, so far-end commands go
 * through run().
 */
#include "linked_network.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "netns.h"
#include "process.h"

namespace qiv::e2e {

namespace {

std::string ipCommand() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Runs `ip` with these arguments in the calling thread's network.
p2p::Status ip(std::vector<std::string> args) {
  SpawnOptions o;
  o.program = ipCommand();
  if (o.program.empty()) return p2p::fail("the ip command (iproute2) is not installed");
  o.args = args;
  auto p = Process::spawn(o);
  if (!p) return p.error();
  auto status = (*p)->waitExit();
  // Comparing whole optionals makes a missing exit status fail just like a non-zero one.
  if (status != std::optional<ExitStatus>(ExitStatus::exitedWith(0))) {
    std::string line = "ip";
    for (const auto& a : args) line += " " + a;
    return p2p::fail(line + ": " + (status ? status->describe() : "did not end") + ": " + (*p)->err().text());
  }
  return {};
}

int pairsMade = 0;  // names of pairs, unique within the process

}  // namespace

// mu guards jobs and ending. The two names are set once in make(), before the object is handed
// out, and are read without the lock.
struct LinkedNetwork::Impl {
  std::thread thread;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool ending = false;
  std::string ours;    // the caller's end of the pair
  std::string theirs;  // the new network's end of the pair

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [this] { return ending || !jobs.empty(); });
        // Only an empty queue ends the loop, so jobs posted before ending was set still run and no
        // run() call is left waiting for its result.
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs outside the lock, so others can post meanwhile. A job must not call run() on its own
      // network: it would wait for the very thread it occupies.
      job();
    }
  }
};

LinkedNetwork::LinkedNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LinkedNetwork::~LinkedNetwork() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->ending = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
}

void LinkedNetwork::post(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->jobs.push_back(std::move(job));
  }
  impl_->wake.notify_all();
}

p2p::Status LinkedNetwork::addAddress(const std::string& there) {
  return run([&] { return ip({"addr", "add", there, "dev", impl_->theirs}); });
}

const std::string& LinkedNetwork::hereInterface() const { return impl_->ours; }
const std::string& LinkedNetwork::thereInterface() const { return impl_->theirs; }

p2p::Status runIp(std::vector<std::string> args) { return ip(std::move(args)); }

p2p::Result<std::unique_ptr<LinkedNetwork>> LinkedNetwork::create(const std::string& here, const std::string& there) {
  return make(here, "", there);
}

p2p::Result<std::unique_ptr<LinkedNetwork>> LinkedNetwork::onBridge(const std::string& bridge, const std::string& there) {
  return make("", bridge, there);
}

p2p::Status makeLanBridge(const std::string& name) {
  if (auto st = ip({"link", "add", name, "type", "bridge", "mcast_snooping", "0"}); !st) return st;
  return ip({"link", "set", name, "up"});
}

p2p::Result<std::unique_ptr<LinkedNetwork>> LinkedNetwork::make(const std::string& here, const std::string& bridge,
                                                                 const std::string& there) {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  // The thread gets an owner before any step can fail: each early return below destroys net, which
  // joins the thread. Destroying a std::thread that is still joinable would terminate the process.
  std::unique_ptr<LinkedNetwork> net(new LinkedNetwork(std::move(impl)));

  auto entered = net->run([]() -> p2p::Result<pid_t> {
    if (auto st = enterPrivateNetwork(); !st) return st.error();
    return pid_t(::syscall(SYS_gettid));
  });
  if (!entered) return entered.error();
  const std::string n = std::to_string(pairsMade++);
  const std::string ours = "qivh" + n, theirs = "qivt" + n;
  raw->ours = ours;
  raw->theirs = theirs;
  // Made here with its far end moved at once into the thread's network
  // (named by the thread's ID, which /proc resolves like a process ID).
  if (auto st = ip({"link", "add", ours, "type", "veth", "peer", "name", theirs, "netns", std::to_string(*entered)}); !st)
    return st.error();
  // create() passes no bridge and onBridge() no address, so one of these two steps runs for
  // either.
  if (!here.empty())
    if (auto st = ip({"addr", "add", here, "dev", ours}); !st) return st.error();
  if (!bridge.empty())
    if (auto st = ip({"link", "set", ours, "master", bridge}); !st) return st.error();
  if (auto st = ip({"link", "set", ours, "up"}); !st) return st.error();
  // The route comes after the link is up, because the kernel refuses a route over an interface
  // that is down.
  auto far = net->run([&]() -> p2p::Status {
    if (auto st = ip({"addr", "add", there, "dev", theirs}); !st) return st;
    if (auto st = ip({"link", "set", theirs, "up"}); !st) return st;
    if (bridge.empty()) return {};
    return ip({"route", "add", "224.0.0.0/4", "dev", theirs});
  });
  if (!far) return far.error();
  return net;
}

}  // namespace qiv::e2e
