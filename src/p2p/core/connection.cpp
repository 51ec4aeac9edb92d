#include "p2p/core/connection.h"

#include <atomic>

namespace p2p {

Connection::Connection() {
  static std::atomic<uint64_t> next{1};
  id_ = next++;
}

}  // namespace p2p
