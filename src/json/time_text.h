#pragma once
// Points in time as the node writes them in its documents: RFC 3339 with
// the fraction of a second only when it is not zero (up to nine digits,
// trailing zeros dropped) and the zone as "Z" or a signed hours:minutes
// offset, e.g. 2024-03-01T12:00:05.25+01:00.
#include <cstdint>
#include <string>

#include "p2p/base/result.h"

namespace qiv::json {

struct TimePoint {
  int64_t unixSeconds = 0;       // seconds since 1970-01-01T00:00:00Z
  uint32_t nanoseconds = 0;      // 0 to 999,999,999
  int32_t utcOffsetSeconds = 0;  // the zone the text is written in; east positive
};

// The "no time" value, written 0001-01-01T00:00:00Z (year 1 in UTC).
inline constexpr TimePoint zeroTime{-62135596800, 0, 0};

// Fails (identity "json.time") when the year in the given zone lies outside
// 0 to 9999, which four digits cannot hold, when the offset is a day or
// more, or when nanoseconds is out of range. Relays grant expiry times
// that can be anything, so this is reachable from outside data.
p2p::Result<std::string> formatTime(const TimePoint& t);

}  // namespace qiv::json
