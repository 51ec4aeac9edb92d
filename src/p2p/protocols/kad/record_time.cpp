/*
 * Formats a wall-clock time as UTC text with three fractional digits; the result is empty if the
 * time can't be broken down or doesn't fit.
 */
#include "p2p/protocols/kad/record_time.h"

#include <cstdio>
#include <ctime>

namespace p2p::kad {

std::string recordTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = std::time_t(ms / 1000);
  int frac = int(ms % 1000);
  // Division truncates toward zero, so times before the epoch leave a negative remainder: -1 ms
  // gives secs 0 and frac -1, corrected to secs -1 and frac 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return {};
  char out[40];
  int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  if (n <= 0 || size_t(n) >= sizeof out) return {};
  return std::string(out, size_t(n));
}

}  // namespace p2p::kad
