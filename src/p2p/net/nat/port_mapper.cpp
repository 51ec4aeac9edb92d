#include "p2p/net/nat/port_mapper.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/net/nat/mapped_source.h"
#include "p2p/net/nat/mapping_schedule.h"

namespace p2p::nat {
namespace {

namespace asio = boost::asio;

// The worker thread's jobs, run in order. The thread shares the queue, so
// a thread left to end by itself owns everything it touches.
class JobQueue {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  // The thread ends once the jobs posted so far are done.
  void end() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    wake_.notify_one();
  }
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
};

// Results on their way back to the host's executor; none after the mapper
// stopped, so a worker that outlives it never touches the executor.
class Mailbox {
 public:
  explicit Mailbox(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void send(std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (open_) asio::post(ex_, std::move(f));
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  asio::any_io_executor ex_;
  bool open_ = true;
};

struct Held {
  Protocol protocol;
  uint16_t internalPort, externalPort;
  auto operator<=>(const Held&) const = default;
};

// The gateway and what it holds for us. The gateway is the worker
// thread's alone; `stopping` ends a round of requests early.
struct Session {
  std::unique_ptr<Gateway> gateway;
  std::mutex mu;
  bool stopping = false;
  std::set<Held> held;  // granted and not removed
};

struct RoundResult {
  Result<Ipv4> external = Error("not asked");
  std::vector<std::pair<MappingKey, Result<Grant>>> grants;
};

// On the worker: the external address, then each request in turn.
void runRound(Session& s, const std::vector<MappingSchedule::Request>& due, RoundResult& r) {
  {
    std::lock_guard lock(s.mu);
    if (s.stopping || !s.gateway) return;
  }
  r.external = s.gateway->externalAddress();
  for (const auto& q : due) {
    {
      std::lock_guard lock(s.mu);
      if (s.stopping) break;
    }
    auto g = s.gateway->map(q.key.protocol, q.key.internalPort, q.externalPort, MappingSchedule::kLease);
    if (g) {
      std::lock_guard lock(s.mu);
      std::erase_if(s.held, [&](const Held& h) { return h.protocol == q.key.protocol && h.internalPort == q.key.internalPort; });
      s.held.insert({q.key.protocol, q.key.internalPort, g->externalPort});
    }
    r.grants.emplace_back(q.key, std::move(g));
  }
}

// On the worker, last: every mapping we made goes, then the gateway.
void removeAll(Session& s) {
  std::set<Held> held;
  {
    std::lock_guard lock(s.mu);
    held.swap(s.held);
  }
  if (s.gateway)
    for (const auto& h : held) (void)s.gateway->unmap(h.protocol, h.internalPort, h.externalPort);
  s.gateway.reset();
}

class PortMapper final : public host::Service, public std::enable_shared_from_this<PortMapper> {
 public:
  PortMapper(const std::shared_ptr<host::Host>& host, PortMapperOptions o)
      : host_(host),
        o_(std::move(o)),
        timer_(host->executor()),
        mailbox_(std::make_shared<Mailbox>(host->executor())),
        queue_(std::make_shared<JobQueue>()),
        session_(std::make_shared<Session>()) {
    std::weak_ptr<host::Host> weak = host;
    source_ = std::make_shared<MappedSource>([weak] {
      auto h = weak.lock();
      return h ? h->listenAddrs() : std::vector<Multiaddr>{};
    });
  }
  ~PortMapper() override { stop(); }

  // The search begins once the host's loop runs, not within the host's
  // creation: a program sets up its signal handling in between, and wants
  // no thread of ours before that.
  void start() {
    if (auto h = host_.lock()) h->addAddrSource(source_);
    asio::post(timer_.get_executor(), [weak = weak_from_this()] {
      if (auto m = weak.lock(); m && !m->stopped_) m->discover();
    });
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    timer_.cancel();
    mailbox_->close();
    {
      std::lock_guard lock(session_->mu);
      session_->stopping = true;
    }
    if (!thread_.joinable()) return;  // never started
    queue_->post([s = session_] { removeAll(*s); });
    queue_->end();
    thread_.join();
  }

 private:
  void discover() {
    if (!thread_.joinable())
      thread_ = std::thread([q = queue_] {
        // Signals are for the program's own threads to take (an interrupt
        // ends the node in order), never for the worker.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        q->run();
      });
    haveGateway_ = false;
    queue_->post([s = session_, find = o_.discover, box = mailbox_, weak = weak_from_this()] {
      Result<std::unique_ptr<Gateway>> found = find ? find() : std::unique_ptr<Gateway>();
      std::string kind, trouble;
      if (!found) {
        trouble = found.error().message;
        s->gateway.reset();
      } else {
        if (*found) kind = (*found)->kind();
        s->gateway = std::move(*found);
      }
      box->send([weak, kind, trouble] {
        if (auto m = weak.lock()) m->discovered(kind, trouble);
      });
    });
  }

  void discovered(const std::string& kind, const std::string& trouble) {
    if (stopped_) return;
    if (!trouble.empty()) logFailure(trouble);
    if (kind.empty()) return wakeAt(Clock::now() + o_.rediscoverAfter);  // no gateway: nothing to say
    haveGateway_ = true;
    kind_ = kind;
    pump();
  }

  void pump() {
    if (stopped_ || roundInFlight_) return;
    auto h = host_.lock();
    if (!h) return;
    auto now = Clock::now();
    std::vector<MappingKey> keys;
    for (const auto& a : h->listenAddrs())
      if (auto k = mappingFor(a); k && std::find(keys.begin(), keys.end(), *k) == keys.end()) keys.push_back(*k);
    schedule_.want(keys, now);
    auto due = schedule_.due(now);
    if (due.empty()) return armTimer();
    roundInFlight_ = true;
    queue_->post([s = session_, box = mailbox_, weak = weak_from_this(), due] {
      auto r = std::make_shared<RoundResult>();
      runRound(*s, due, *r);
      box->send([weak, r, due] {
        if (auto m = weak.lock()) m->roundDone(due, std::move(*r));
      });
    });
  }

  void roundDone(const std::vector<MappingSchedule::Request>& asked, RoundResult r) {
    roundInFlight_ = false;
    if (stopped_) return;
    auto now = Clock::now();
    if (r.external) {
      if (!isPublicIpv4(*r.external))
        logFailure(kind_ + " gateway reports " + textOf(*r.external) + " as its external address, not a public one");
      external_ = *r.external;
    } else {
      logFailure(r.external.error().message);
    }
    bool anyGranted = false;
    for (const auto& q : asked) {
      auto it = std::find_if(r.grants.begin(), r.grants.end(), [&](const auto& g) { return g.first == q.key; });
      if (it != r.grants.end() && it->second) {
        anyGranted = true;
        schedule_.granted(q.key, *it->second, now);
        if (external_ && isPublicIpv4(*external_) && announced_.insert(q.key).second)
          log("Port mapping via " + kind_ + ": " + std::string(nameOf(q.key.protocol)) + " port " +
              std::to_string(q.key.internalPort) + " reachable at " + textOf(*external_) + ":" +
              std::to_string(it->second->externalPort));
      } else {
        schedule_.failed(q.key, now);
        if (it != r.grants.end()) logFailure(it->second.error().message);
      }
    }
    auto active = schedule_.active(now);
    source_->update(external_, active);
    if (auto h = host_.lock()) h->addrsChanged();
    // Nothing granted and nothing left: perhaps another gateway now (the
    // network changed), so the next try starts with a search.
    if (!anyGranted && active.empty()) haveGateway_ = false;
    armTimer();
  }

  void armTimer() {
    auto next = schedule_.nextWake();
    if (next) wakeAt(*next);
  }

  void wakeAt(Clock::time_point t) {
    timer_.expires_at(t);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto m = weak.lock()) m->wake();
    });
  }

  void wake() {
    if (stopped_) return;
    if (!haveGateway_)
      discover();
    else
      pump();
  }

  void log(const std::string& line) {
    if (o_.log) o_.log(line);
  }
  // One line in the mapper's life: a gateway that refuses keeps refusing,
  // and its retries have nothing new to tell.
  void logFailure(const std::string& what) {
    if (failureLogged_) return;
    failureLogged_ = true;
    log("Port mapping failed: " + what);
  }

  std::weak_ptr<host::Host> host_;
  PortMapperOptions o_;
  asio::steady_timer timer_;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<JobQueue> queue_;
  std::shared_ptr<Session> session_;
  std::thread thread_;
  std::shared_ptr<MappedSource> source_;
  MappingSchedule schedule_;
  std::string kind_;
  std::optional<Ipv4> external_;
  std::set<MappingKey> announced_;
  bool haveGateway_ = false;
  bool roundInFlight_ = false;
  bool failureLogged_ = false;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<host::Service> startPortMapper(const std::shared_ptr<host::Host>& host, PortMapperOptions options) {
  auto m = std::make_shared<PortMapper>(host, std::move(options));
  m->start();
  return m;
}

}  // namespace p2p::nat
