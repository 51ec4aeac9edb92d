#pragma once
// tests/interop/qiv_peer.mjs as a child process: a js-libp2p node that
// serves chain-read and mining-pool from a script file, or queries a
// qivpeer over both and prints what came back (JSON lines on stdout).
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json_line.h"
#include "process.h"

namespace qiv::e2e {

inline std::filesystem::path interopFolder() { return std::filesystem::path(QIV_SOURCE_DIR) / "tests" / "interop"; }

inline bool jsInstalled() { return std::filesystem::exists(interopFolder() / "node_modules" / "libp2p" / "package.json"); }

// Node.js from PATH (the harness execs a path, not a name).
inline std::string nodeExecutable() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

inline p2p::Result<std::unique_ptr<Process>> startQivPeerJs(std::vector<std::string> args) {
  SpawnOptions o;
  o.program = nodeExecutable();
  if (o.program.empty()) return p2p::fail("node is not on PATH");
  o.cwd = interopFolder().string();
  o.args = {"--import", "./polyfill.mjs", "qiv_peer.mjs"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return Process::spawn(o);
}

// Standard-output line `index` parsed, waiting for it.
inline p2p::Result<interop::JsonLine> jsLine(const Process& p, size_t index, Millis wait = defaultWait) {
  auto at = p.out().waitFor([](const std::string&) { return true; }, wait, index);
  if (!at) return p2p::fail("no output line " + std::to_string(index) + "; stderr:\n" + p.err().text());
  return interop::JsonLine::parse(p.out().lines().at(*at));
}

// The first line at `from` or later whose "event" is `event` and for which
// `match` holds.
inline std::optional<interop::JsonLine> jsEvent(const Process& p, const std::string& event,
                                                const std::function<bool(const interop::JsonLine&)>& match,
                                                size_t from = 0, Millis wait = defaultWait) {
  auto at = p.out().waitFor(
      [&](const std::string& line) {
        auto parsed = interop::JsonLine::parse(line);
        return parsed && parsed->str("event") == event && (!match || match(*parsed));
      },
      wait, from);
  if (!at) return std::nullopt;
  return *interop::JsonLine::parse(p.out().lines().at(*at));
}

}  // namespace qiv::e2e
