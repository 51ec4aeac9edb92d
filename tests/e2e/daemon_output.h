#pragma once
// Reading what qivpeer writes: timestamped log lines and the usage listing.
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace qiv::e2e {

// "2025/01/31 17:05:09 message" -> its parts; nothing for any other line.
struct LogLine {
  int year, month, day, hour, minute, second;
  std::string message;
};

inline std::optional<LogLine> parseLogLine(const std::string& line) {
  static constexpr std::string_view form = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < form.size()) return std::nullopt;
  for (size_t i = 0; i < form.size(); ++i) {
    bool ok = form[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == form[i];
    if (!ok) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) { return std::stoi(line.substr(at, len)); };
  LogLine l{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), line.substr(form.size())};
  bool plausible = l.month >= 1 && l.month <= 12 && l.day >= 1 && l.day <= 31 && l.hour <= 23 &&
                   l.minute <= 59 && l.second <= 60;
  if (!plausible) return std::nullopt;
  return l;
}

// The messages of log lines; any other line is kept whole behind a marker,
// so a comparison of messages shows it.
inline std::vector<std::string> messagesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    auto l = parseLogLine(line);
    out.push_back(l ? l->message : "<not a log line> " + line);
  }
  return out;
}

// The addresses of "P2P address <multiaddr>" log lines, in order.
inline std::vector<std::string> announcedAddresses(const std::vector<std::string>& lines) {
  static constexpr std::string_view prefix = "P2P address ";
  std::vector<std::string> out;
  for (const auto& line : lines) {
    auto l = parseLogLine(line);
    if (l && l->message.rfind(prefix, 0) == 0) out.push_back(l->message.substr(prefix.size()));
  }
  return out;
}

// The value of the first /<protocol>/<value> component of a multiaddr
// text, or nothing.
inline std::optional<std::string> componentValue(const std::string& addr, const std::string& protocol) {
  const std::string key = "/" + protocol + "/";
  auto at = addr.find(key);
  if (at == std::string::npos) return std::nullopt;
  auto from = at + key.size();
  return addr.substr(from, addr.find('/', from) - from);
}

// One flag of a usage listing in the style
//   "  -name type\n    \tusage text (default value)\n".
struct UsageEntry {
  std::string name;
  std::string type;          // "string", "int", or empty for a boolean
  std::string defaultValue;  // as printed; empty when none is shown
  friend bool operator==(const UsageEntry&, const UsageEntry&) = default;
};

struct Usage {
  std::string heading;
  std::vector<UsageEntry> entries;
  std::vector<std::string> unparsed;  // lines that fit neither form
};

inline Usage parseUsage(const std::vector<std::string>& lines) {
  static constexpr std::string_view flagStart = "  -", detailStart = "    \t", defaultStart = "(default ";
  Usage u;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i == 0 && line.rfind("Usage", 0) == 0) {
      u.heading = line;
    } else if (line.rfind(flagStart, 0) == 0 && line.size() > flagStart.size() && line[flagStart.size()] != ' ') {
      std::string rest = line.substr(flagStart.size());
      auto space = rest.find(' ');
      UsageEntry e{rest.substr(0, space), space == std::string::npos ? "" : rest.substr(space + 1), ""};
      if (e.type.find(' ') != std::string::npos) u.unparsed.push_back(line);
      else u.entries.push_back(std::move(e));
    } else if (line.rfind(detailStart, 0) == 0 && !u.entries.empty()) {
      auto at = line.rfind(defaultStart);
      if (at != std::string::npos && line.back() == ')')
        u.entries.back().defaultValue = line.substr(at + defaultStart.size(), line.size() - at - defaultStart.size() - 1);
    } else {
      u.unparsed.push_back(line);
    }
  }
  return u;
}

}  // namespace qiv::e2e
