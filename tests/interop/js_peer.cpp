/*
 * Runs node scripts as child processes and reads their output as JSON lines. Each way of starting
 * ends in script(), which spawns node; listenWith() also takes the first line to fill in the peer
 * ID and addresses, while dial() leaves its result line unread. Waiting for a line goes through
 * take(), which records taken lines by index and ignores those below floor_, so events can be
 * awaited in any order.
 */
#include "js_peer.h"

#include <sys/stat.h>

#ifndef QIV_NODE_EXECUTABLE
#define QIV_NODE_EXECUTABLE "node"
#endif

namespace qiv::interop {

std::string interopDir() { return std::string(QIV_SOURCE_DIR) + "/tests/interop"; }

bool jsPackagesInstalled() {
  struct stat st{};
  return ::stat((interopDir() + "/node_modules/libp2p/package.json").c_str(), &st) == 0;
}

p2p::Result<std::unique_ptr<JsPeer>> JsPeer::start(std::vector<std::string> args, const std::string& script) {
  return JsPeer::script(script, std::move(args));
}

p2p::Result<std::unique_ptr<JsPeer>> JsPeer::script(const std::string& file, std::vector<std::string> args) {
  ChildOptions o;
  o.program = QIV_NODE_EXECUTABLE;
  // The polyfill path and `file` are relative, so they depend on this working directory.
  o.cwd = interopDir();
  // Node 20 needs the polyfill loaded first.
  o.args = {"--import", "./polyfill.mjs", file};
  // Node passes whatever follows the script name on to the script, so these must come after
  // `file`.
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto child = ChildProcess::spawn(o);
  if (!child) return child.error();
  std::unique_ptr<JsPeer> peer(new JsPeer());
  peer->child_ = std::move(*child);
  return peer;
}

p2p::Result<std::unique_ptr<JsPeer>> JsPeer::listen(const std::vector<std::string>& options) {
  std::vector<std::string> args{"listen"};
  args.insert(args.end(), options.begin(), options.end());
  return listenWith("peer.mjs", args);
}

p2p::Result<std::unique_ptr<JsPeer>> JsPeer::listenWith(const std::string& script, const std::vector<std::string>& args) {
  auto peer = start(args, script);
  if (!peer) return peer.error();
  auto first = (*peer)->next(kStartWait);
  if (!first) return first.error();
  auto id = first->str("peerId");
  auto addrs = first->strings("addrs");
  // Callers index addrs() without checking, so an empty list is a failed start too.
  if (!id || !addrs || addrs->empty()) return p2p::fail("js listen did not start: " + first->text() + "\n" + (*peer)->transcript());
  (*peer)->peerId_ = *id;
  (*peer)->addrs_ = *addrs;
  return peer;
}

p2p::Result<std::unique_ptr<JsPeer>> JsPeer::dial(const std::string& target, std::vector<std::string> options) {
  // js gets 60000 ms while result() waits 90000, which leaves js time to report its own timeout
  // before we give up.
  std::vector<std::string> args{"dial", target, "--timeout", std::to_string(kJsDialTimeout.count())};
  args.insert(args.end(), options.begin(), options.end());
  return start(args);
}

std::optional<JsonLine> JsPeer::take(const std::function<bool(const JsonLine&)>& want, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Every call starts again at floor_, so lines an earlier call refused are offered to this
  // `want`.
  for (size_t i = floor_;; ++i) {
    if (i < taken_.size() && taken_[i]) continue;
    // One deadline covers all lines looked at: with 30000 ms allowed and 12000 spent, 18000 remain
    // for the next. Past the deadline the wait is 0, not negative.
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    auto line = child_->outputLine(i, std::max(left, Millis(0)));
    if (!line) return std::nullopt;
    auto parsed = JsonLine::parse(std::move(*line));
    // A line that is not a JSON object is kept for the transcript only.
    if (!parsed || !want(*parsed)) continue;
    if (taken_.size() <= i) taken_.resize(i + 1, false);
    taken_[i] = true;
    lastTaken_ = i;
    return std::move(*parsed);
  }
}

p2p::Result<JsonLine> JsPeer::next(Millis timeout) {
  auto line = take([](const JsonLine&) { return true; }, timeout);
  if (!line) return p2p::fail("no line from the js peer in time, or it ended\n" + transcript());
  return *line;
}

p2p::Result<JsonLine> JsPeer::nextEvent(std::string_view event, const std::function<bool(const JsonLine&)>& match,
                                        Millis timeout) {
  // `match` is null by default and calling it then would throw, so it is tested first.
  auto line = take([&](const JsonLine& l) { return l.str("event") == event && (!match || match(l)); }, timeout);
  if (!line) return p2p::fail("no \"" + std::string(event) + "\" event from the js peer\n" + transcript());
  return *line;
}

std::optional<int> JsPeer::stop() {
  child_->closeInput();
  return child_->waitExit(kEventWait);
}

std::string JsPeer::transcript() const {
  std::string out = "--- js stdout:\n";
  for (auto& l : child_->outputLines()) out += l + "\n";
  out += "--- js stderr:\n" + child_->errorTail(64 * 1024);
  return out;
}

}  // namespace qiv::interop
