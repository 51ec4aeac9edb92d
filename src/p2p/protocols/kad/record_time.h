#pragma once
// The time a record was received, as libp2p records carry it: RFC 3339 in
// UTC with milliseconds ("2026-12-30T18:11:38.123Z"). A server stamps what
// it stores, and a writer what it sends, as the other libp2p DHTs do, so
// a peer that ages records by it sees a real time. Nothing here reads it
// back: our records expire on our own clock.
#include <chrono>
#include <string>

namespace p2p::kad {

std::string recordTime(std::chrono::system_clock::time_point t);

}  // namespace p2p::kad
