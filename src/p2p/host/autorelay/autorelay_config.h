#pragma once
// Settings of automatic relay: how many reservations to hold, how many
// candidates to gather first, and the times that pace it.
#include <chrono>
#include <cstddef>

#include "p2p/base/context.h"

namespace p2p::autorelay {

struct Config {
  // Relays to hold reservations with.
  size_t relays = 2;
  // Candidates to gather before choosing among them...
  size_t minCandidates = 4;
  // ...unless this long has passed since the start: then any will do.
  Clock::duration bootDelay = std::chrono::minutes(3);
  // Candidates kept at most.
  size_t maxCandidates = 20;
  // Least time between two requests to the candidate source.
  Clock::duration sourceInterval = std::chrono::seconds(30);
  // A candidate whose reservation failed is not tried again before this.
  Clock::duration backoff = std::chrono::hours(1);
  // A candidate not used by then is dropped: it may have gone away.
  Clock::duration maxCandidateAge = std::chrono::minutes(30);
  // A reservation is renewed once less than this is left of it, or less
  // than half of what was granted when a relay grants short slots (so a
  // short grant is not renewed at once, over and over).
  Clock::duration renewBefore = std::chrono::minutes(5);
  // One reservation attempt, connecting included.
  Clock::duration attemptTimeout = std::chrono::seconds(30);
};

}  // namespace p2p::autorelay
