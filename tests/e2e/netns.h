#pragma once
// A private network for one test: the calling thread moves into a fresh
// network namespace holding only a loopback interface, which is brought
// up. Threads it starts later, sockets they open and child processes it
// spawns (qivpeer, node) live there too, so a test can listen on the
// daemon's fixed local-service ports without meeting any other test.
// Needs CAP_SYS_ADMIN (tests here run as root); callers skip otherwise.
#include "p2p/base/result.h"

namespace qiv::e2e {

p2p::Status enterPrivateNetwork();

}  // namespace qiv::e2e
