/*
 * Formats log lines and writes them unbuffered to standard error. A mutex shared by all callers
 * covers only the writing, since each line is built beforehand.
 */
#include "qivpeer/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace qiv {

std::string formatLogLine(const LocalTime& t, std::string_view message) {
  char head[32];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string line = head;
  line += message;
  // A message that already ends in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = formatLogLine(
      {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}, message);
  // One write per line so lines from different threads never interleave.
  std::lock_guard lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  // A write may take only part of the line, so the loop goes on with the rest; an error drops what
  // remains.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
}

void fatal(std::string_view message) {
  logLine(message);
  // Skips destructors and exit handlers.
  std::_Exit(1);
}

}  // namespace qiv
