#pragma once
// A typed event bus: emitters hand over values, each subscriber takes them
// from a queue of its own. Emitting never waits: a queue that is full
// drops its oldest event and counts the loss, so a subscriber that falls
// behind loses history instead of stalling the host. Everything runs on
// one executor; a subscription belongs to the coroutine that reads it.
//
// A service of the host that must not miss an event, and must act on it
// in the same turn (identify opens its stream as a connection opens), may
// watch instead: its function is called from emit() and, being a plain
// function, cannot wait; it only starts work (spawns a task).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/base/context.h"
#include "p2p/base/stream.h"

namespace p2p::eventbus {

// Events a subscription holds before the oldest ones give way.
inline constexpr size_t kDefaultCapacity = 256;

namespace detail {

// The queue of one subscription; V is the event type or a variant of them.
template <class V>
struct Queue {
  Queue(const boost::asio::any_io_executor& ex, size_t capacity)
      : capacity(capacity == 0 ? 1 : capacity), wake(ex, Clock::time_point::max()) {}
  void push(V v) {
    if (closed) return;
    if (events.size() >= capacity) {
      events.pop_front();
      ++dropped;
    }
    events.push_back(std::move(v));
    wake.cancel();
  }
  const size_t capacity;
  std::deque<V> events;
  uint64_t dropped = 0;
  bool closed = false;
  boost::asio::steady_timer wake;  // cancelled when an event arrives or on close
};

// The sinks of one event type.
template <class E>
struct Topic {
  struct Sink {
    std::weak_ptr<void> alive;
    std::function<void(const E&)> push;
  };
  std::vector<Sink> sinks;
};

}  // namespace detail

template <class... Es>
class Subscription;

// Keeps a watch registered while held.
using Watch = std::shared_ptr<void>;

class EventBus {
 public:
  explicit EventBus(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  ~EventBus() { close(); }

  // A subscription to one or more event types; with several, their events
  // arrive in one queue in the order they were emitted.
  template <class... Es>
  Subscription<Es...> subscribe(size_t capacity = kDefaultCapacity);

  // Hands `e` to every subscriber of its type, now; never waits.
  template <class E>
  void emit(const E& e) {
    auto it = topics_.find(std::type_index(typeid(E)));
    if (it == topics_.end()) return;
    auto& topic = *std::static_pointer_cast<detail::Topic<E>>(it->second);
    std::erase_if(topic.sinks, [](auto& s) { return s.alive.expired(); });
    // A copy: a watcher may subscribe or let go while it runs.
    auto sinks = topic.sinks;
    for (auto& s : sinks)
      if (!s.alive.expired()) s.push(e);
  }

  // Calls `f` from emit() for every E, while the returned watch is held.
  template <class E, class F>
  [[nodiscard]] Watch onEvent(F f) {
    auto fn = std::make_shared<std::function<void(const E&)>>(std::move(f));
    std::weak_ptr<void> alive = fn;
    topic<E>().sinks.push_back({alive, [raw = fn.get()](const E& e) { (*raw)(e); }});
    return fn;
  }

  // Whether anyone listens for E (to skip building an event nobody reads).
  template <class E>
  bool hasSubscribers() const {
    auto it = topics_.find(std::type_index(typeid(E)));
    if (it == topics_.end()) return false;
    auto& sinks = std::static_pointer_cast<detail::Topic<E>>(it->second)->sinks;
    for (auto& s : sinks)
      if (!s.alive.expired()) return true;
    return false;
  }

  // Ends every subscription: readers get what is queued, then nothing.
  void close() {
    closed_ = true;
    for (auto& c : closers_)
      if (auto f = c.lock()) (*f)();
    closers_.clear();
  }

 private:
  template <class E>
  detail::Topic<E>& topic() {
    auto& slot = topics_[std::type_index(typeid(E))];
    if (!slot) slot = std::make_shared<detail::Topic<E>>();
    return *std::static_pointer_cast<detail::Topic<E>>(slot);
  }

  boost::asio::any_io_executor ex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> topics_;
  std::vector<std::weak_ptr<std::function<void()>>> closers_;
  bool closed_ = false;
};

template <class... Es>
class Subscription {
 public:
  using Event = std::conditional_t<sizeof...(Es) == 1, std::tuple_element_t<0, std::tuple<Es...>>, std::variant<Es...>>;

  Subscription() = default;
  // The next event; none once the subscription or the bus is closed and
  // the queue is empty.
  Task<std::optional<Event>> next() {
    auto q = q_;
    if (!q) co_return std::nullopt;
    while (q->events.empty() && !q->closed) {
      q->wake.expires_at(Clock::time_point::max());
      co_await q->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (q->events.empty()) co_return std::nullopt;
    Event e = std::move(q->events.front());
    q->events.pop_front();
    co_return e;
  }
  // The next event if one is queued.
  std::optional<Event> tryNext() {
    if (!q_ || q_->events.empty()) return std::nullopt;
    Event e = std::move(q_->events.front());
    q_->events.pop_front();
    return e;
  }
  // Events lost because the queue was full.
  uint64_t dropped() const { return q_ ? q_->dropped : 0; }
  size_t queued() const { return q_ ? q_->events.size() : 0; }
  // Stops delivery; a waiting next() returns what is queued, then none.
  void close() {
    if (!q_) return;
    q_->closed = true;
    q_->wake.cancel();
  }

 private:
  friend class EventBus;
  std::shared_ptr<detail::Queue<Event>> q_;
  std::shared_ptr<std::function<void()>> closer_;
};

template <class... Es>
Subscription<Es...> EventBus::subscribe(size_t capacity) {
  using Event = typename Subscription<Es...>::Event;
  Subscription<Es...> sub;
  sub.q_ = std::make_shared<detail::Queue<Event>>(ex_, capacity);
  if (closed_) {
    sub.q_->closed = true;
    return sub;
  }
  std::erase_if(closers_, [](auto& c) { return c.expired(); });
  std::weak_ptr<void> alive = sub.q_;
  auto* raw = sub.q_.get();
  (topic<Es>().sinks.push_back({alive, [raw](const Es& e) { raw->push(Event(e)); }}), ...);
  std::weak_ptr<detail::Queue<Event>> weak = sub.q_;
  sub.closer_ = std::make_shared<std::function<void()>>([weak] {
    if (auto q = weak.lock()) {
      q->closed = true;
      q->wake.cancel();
    }
  });
  closers_.push_back(sub.closer_);
  return sub;
}

}  // namespace p2p::eventbus
