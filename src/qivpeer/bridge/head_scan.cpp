/*
 * Finds the end of a request head and its version from the bytes alone, without needing a
 * successful parse.
 */
#include "qivpeer/bridge/head_scan.h"

namespace qiv::bridge {

std::optional<size_t> headLength(std::string_view data, size_t limit) {
  // The result can exceed `limit` by up to 4, so the caller must still compare the two.
  if (data.size() > limit + 4) data = data.substr(0, limit + 4);
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    // A line feed followed by an empty line: "\n\n" or "\n\r\n".
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    // "GET / HTTP/1.1\r\n\r\n" has its first line feed at 15, which gives 18.
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::optional<std::pair<int, int>> requestLineVersion(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto space = line.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view v = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The size test comes first and keeps the fixed indexes in range.
  if (v.size() != 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) return std::nullopt;
  return std::pair{v[5] - '0', v[7] - '0'};
}

}  // namespace qiv::bridge
