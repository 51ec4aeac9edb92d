/*
 * Keeps contexts as a tree of shared states in which a child owns its parent and the parent links
 * back weakly. The with* methods make a child that copies the inherited fields, then adjust that
 * copy before handing it out. cancel() marks the whole subtree under one lock and runs the
 * collected callbacks after releasing it. A passed deadline sets no flag: done() compares the
 * clock, and waitDone() arms a timer.
 */
#include "p2p/base/context.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <vector>

namespace p2p {

Error contextCanceledError() { return Error("context.canceled", "context canceled"); }
Error contextDeadlineExceededError() { return Error("context.deadline", "context deadline exceeded"); }

// Cancellation travels down the tree: each state keeps weak links to its
// children and a list of callbacks; the tree lock is one global mutex since
// cancellation is rare and short.
struct Context::State {
  // Keeps the ancestors alive, so cancellation from above still reaches this state after the
  // contexts in between have been dropped.
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // the earliest along the chain
  std::optional<std::string> limited;
  bool directOnly = false;
  std::optional<UpgradeRole> upgradeRole;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  // A list, because registrations hold iterators that must survive the adding and removing of
  // other callbacks.
  std::list<std::shared_ptr<std::function<void()>>> callbacks;
};

namespace {
std::mutex& treeMutex() {
  static std::mutex m;
  return m;
}

// The caller holds treeMutex(). Callbacks are only collected here, and a state already cancelled
// ends the descent.
void cancelLocked(const std::shared_ptr<Context::State>& s,
                  std::vector<std::shared_ptr<std::function<void()>>>& toRun) {
  if (s->cancelled) return;
  s->cancelled = true;
  for (auto& cb : s->callbacks) toRun.push_back(cb);
  s->callbacks.clear();
  for (auto& w : s->children)
    if (auto c = w.lock()) cancelLocked(c, toRun);
  s->children.clear();
}
}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

static std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  s->limited = parent->limited;
  s->directOnly = parent->directOnly;
  s->upgradeRole = parent->upgradeRole;
  std::lock_guard lock(treeMutex());
  // A child of a cancelled parent starts out cancelled and needs no link, since nothing more will
  // come down to it.
  if (parent->cancelled) {
    s->cancelled = true;
  } else {
    // Drop links to children that are gone so long-lived parents do not grow.
    auto& kids = parent->children;
    kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }), kids.end());
    kids.push_back(s);
  }
  return s;
}

Context Context::withDeadline(Clock::time_point d) const {
  auto s = child(s_);
  // A deadline can only move earlier: under a parent with 5 s left, asking for 10 s keeps 5 and
  // asking for 2 s gives 2.
  if (!s->deadline || d < *s->deadline) s->deadline = d;
  return Context(s);
}

Context Context::withCancel() const { return Context(child(s_)); }

Context Context::withLimitedConnection(std::string reason) const {
  auto s = child(s_);
  s->limited = std::move(reason);
  return Context(s);
}

Context Context::withDirectOnly() const {
  auto s = child(s_);
  s->directOnly = true;
  return Context(s);
}

Context Context::withUpgradeRole(UpgradeRole role) const {
  auto s = child(s_);
  s->upgradeRole = role;
  return Context(s);
}

void Context::cancel() const {
  std::vector<std::shared_ptr<std::function<void()>>> toRun;
  {
    std::lock_guard lock(treeMutex());
    cancelLocked(s_, toRun);
  }
  // Run without the lock, because a callback may call done() or drop a registration, and both take
  // the same non-recursive mutex.
  for (auto& f : toRun) (*f)();
}

bool Context::done() const {
  {
    std::lock_guard lock(treeMutex());
    if (s_->cancelled) return true;
  }
  return s_->deadline && Clock::now() >= *s_->deadline;
}

// Cancellation wins when the deadline has passed as well.
Error Context::err() const {
  {
    std::lock_guard lock(treeMutex());
    if (s_->cancelled) return contextCanceledError();
  }
  return contextDeadlineExceededError();
}

std::optional<Clock::time_point> Context::deadline() const { return s_->deadline; }
std::optional<std::string> Context::limitedReason() const { return s_->directOnly ? std::nullopt : s_->limited; }
bool Context::directOnly() const { return s_->directOnly; }
std::optional<UpgradeRole> Context::upgradeRole() const { return s_->upgradeRole; }

Context::Registration Context::onCancel(std::function<void()> f) const {
  auto cb = std::make_shared<std::function<void()>>(std::move(f));
  {
    std::lock_guard lock(treeMutex());
    if (!s_->cancelled) {
      s_->callbacks.push_back(cb);
      // The handle shares the state, so the list that its iterator points into outlives the
      // context.
      auto state = s_;
      // The handle owns a deleter but a null pointer, so it compares equal to nullptr even while
      // registered; testing it says nothing.
      auto it = std::prev(s_->callbacks.end());
      // Unregisters when the handle is dropped.
      return std::shared_ptr<void>(nullptr, [state, it, cb](void*) {
        std::lock_guard lock(treeMutex());
        // Cancelling has cleared the list, which leaves the iterator invalid, hence the check. The
        // captured cb keeps the function alive past the erase, so its captures are not destroyed
        // under the lock.
        if (!state->cancelled) state->callbacks.erase(it);
      });
    }
  }
  (*cb)();
  return nullptr;
}

}  // namespace p2p

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/base/stream.h"

namespace p2p {

Task<void> waitDone(Context ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Shared with the callback, since a posted cancel may run after this coroutine has finished.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex);
  // Without a deadline the timer is set to the far end of the clock, so only cancellation ends the
  // wait.
  timer->expires_at(ctx.deadline().value_or(Clock::time_point::max()));
  // Cancellation may come from any thread; the timer is touched only on
  // its own executor.
  auto reg = ctx.onCancel([timer, ex] { boost::asio::post(ex, [timer] { timer->cancel(); }); });
  // As a tuple the aborted wait returns an error code instead of throwing, so expiry and
  // cancellation end alike.
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace p2p
