#pragma once
// The node's log: one line per message on standard error, prefixed with the
// local date and time ("2025/01/31 17:05:09 message").
#include <string_view>

namespace qiv {

void logLine(std::string_view message);
// Logs the message and ends the process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

// The line as written, for a given broken-down local time (for tests).
struct LocalTime {
  int year, month, day, hour, minute, second;
};
std::string formatLogLine(const LocalTime& t, std::string_view message);

}  // namespace qiv
