/*
 * Starts node child processes and turns the first line each prints into values for the benchmark.
 * JsRuntime::prepare comes first: it checks the setup and builds the scratch folder that its
 * destructor removes, so the runtime has to outlive the dialer runs made with it.
 * JsListener::start and runJsDialer both extend nodeCommand(), wait for one line on stdout and
 * parse it as a JSON object. Failures come back as errors, several of them quoting what the child
 * printed.
 */
#include "js_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "json/reader.h"

namespace qiv::bench {

using namespace p2p;

namespace {

// Covers node --version as well as the listener's first line.
constexpr Millis kStartWait{60'000};
// The dialer's own deadline is 10 minutes; this only catches a hung node.
constexpr Millis kDialerWait{700'000};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written under a temporary name, then renamed into place.
Status writeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream before the rename, and the flush brings a failed write to
    // light while it can still be reported.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail("cannot rename " + tmp);
  return {};
}

// find() yields the raw JSON text of the value, which decodeString still has to unquote.
Result<std::string> field(const json::RawObject& o, std::string_view name) {
  auto raw = o.find(name);
  if (!raw) return fail("no \"" + std::string(name) + "\"");
  return json::decodeString(*raw);
}

}  // namespace

Result<std::unique_ptr<JsRuntime>> JsRuntime::prepare(const std::string& sourceDir, const std::string& node) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<JsRuntime> js(new JsRuntime());
  js->node_ = node;
  js->interopDir_ = sourceDir + "/tests/interop";
  if (!exists(js->interopDir_ + "/node_modules/libp2p/package.json"))
    return fail("js-libp2p packages missing in " + js->interopDir_ + " (run scripts/npm-deps.sh)");

  auto v = Child::spawn({node, "--version"}, "");
  if (!v) return v.error().wrap("node");
  auto line = (*v)->waitLine(Output::Stdout, [](const std::string&) { return true; }, kStartWait);
  if (!line) return fail("node --version printed nothing");
  js->version_ = *line;

  char scratch[] = "/tmp/qiv-host-bench-XXXXXX";
  if (!::mkdtemp(scratch)) return fail("cannot create a scratch folder");
  // Recorded at once, so that on any later failure the destructor removes the folder. Until here
  // scratch_ is empty and the destructor does nothing.
  js->scratch_ = scratch;
  auto script = readFile(sourceDir + "/bench/js/host_bench_dialer.mjs");
  if (!script) return script.error();
  if (auto st = writeFile(js->dialerScript(), *script); !st) return st.error();
  if (::symlink((js->interopDir_ + "/node_modules").c_str(), (js->scratch_ + "/node_modules").c_str()) != 0)
    return fail("cannot link node_modules into " + js->scratch_);
  return js;
}

JsRuntime::~JsRuntime() {
  // rmdir takes only an empty folder, so the two entries go first. Unlinking node_modules removes
  // the link and leaves the installed packages alone.
  if (scratch_.empty()) return;
  ::unlink((scratch_ + "/node_modules").c_str());
  ::unlink(dialerScript().c_str());
  ::rmdir(scratch_.c_str());
}

std::vector<std::string> JsRuntime::nodeCommand() const { return {node_, "--import", interopDir_ + "/polyfill.mjs"}; }

Result<JsListener> JsListener::start(const JsRuntime& js, const std::string& security) {
  return start(js, security, "");
}

Result<JsListener> JsListener::start(const JsRuntime& js, const std::string& security, const std::string& listenAddr) {
  auto argv = js.nodeCommand();
  for (auto a : {"peer.mjs", "listen", "--security"}) argv.push_back(a);
  argv.push_back(security);
  if (!listenAddr.empty()) {
    argv.push_back("--listen");
    argv.push_back(listenAddr);
  }
  // peer.mjs is a relative name, so the child has to run in interopDir.
  auto child = Child::spawn(argv, js.interopDir());
  if (!child) return child.error();
  auto first = (*child)->waitLine(Output::Stdout, [](const std::string&) { return true; }, kStartWait);
  if (!first) return fail("peer.mjs listen printed nothing: " + (*child)->errorTail());
  auto doc = json::decodeObject(*first);
  if (!doc) return doc.error().wrap("peer.mjs listen");
  auto id = field(*doc, "peerId");
  auto addrs = doc->find("addrs");
  if (!id || !addrs) return fail("peer.mjs listen said " + *first);
  auto list = json::decodeArray(*addrs);
  if (!list || list->empty()) return fail("peer.mjs listen has no address: " + *first);
  auto target = json::decodeString(list->front());
  if (!target) return target.error();
  auto peer = PeerId::parse(*id);
  auto ma = Multiaddr::parse(*target);
  if (!peer || !ma) return fail("peer.mjs listen said " + *first);
  JsListener l;
  l.process = std::move(*child);
  l.info = {*peer, {ma->decapsulate(*Multiaddr::parse("/p2p/" + *id))}};
  l.target = *target;
  return l;
}

Result<std::vector<double>> runJsDialer(const JsRuntime& js, const std::string& target, const std::string& security,
                                        const std::vector<std::string>& args) {
  auto argv = js.nodeCommand();
  argv.push_back(js.dialerScript());
  argv.push_back(target);
  argv.push_back("--security");
  argv.push_back(security);
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Child::spawn(argv, "");
  if (!child) return child.error();
  auto line = (*child)->waitLine(Output::Stdout, [](const std::string&) { return true; }, kDialerWait);
  if (!line) return fail("js dialer printed nothing: " + (*child)->errorTail());
  auto doc = json::decodeObject(*line);
  if (!doc) return fail("js dialer said " + *line);
  // ok is compared as raw JSON text, so the string "true" with its quotes would not pass.
  if (auto ok = doc->find("ok"); !ok || *ok != "true") return fail("js dialer: " + *line);
  auto ms = doc->find("ms");
  if (!ms) return fail("js dialer said " + *line);
  auto items = json::decodeArray(*ms);
  if (!items) return fail("js dialer said " + *line);
  std::vector<double> out;
  for (auto raw : *items) {
    std::string text(raw);
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod has to use up the whole element: 12.5 passes, while null or a quoted number fails the
    // run.
    if (end != text.c_str() + text.size()) return fail("js dialer said " + *line);
    out.push_back(v);
  }
  (void)(*child)->wait(Millis(10'000));
  return out;
}

}  // namespace qiv::bench
