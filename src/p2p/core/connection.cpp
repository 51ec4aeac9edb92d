/*
 * Numbers connections from 1 and passes the close report to an observer set before or after it.
 */
#include "p2p/core/connection.h"

#include <atomic>

namespace p2p {

Connection::Connection() {
  static std::atomic<uint64_t> next{1};
  id_ = next++;
}

void Connection::observeClose(std::function<void(Connection&)> observer) {
  if (ended_) {
    if (observer) observer(*this);
    return;
  }
  closeObserver_ = std::move(observer);
}

void Connection::reportClosed() {
  if (ended_) return;
  // Set before the call, so a nested reportClosed() returns at once.
  ended_ = true;
  if (auto f = std::move(closeObserver_)) f(*this);
}

}  // namespace p2p
