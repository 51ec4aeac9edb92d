/*
 * Maps a request to a registered handler, a redirect or a 404. decide() makes the choice without
 * side effects and serve() carries it out. Both rest on the list of routes that handle() fills and
 * keeps free of repeated patterns.
 */
#include "qivpeer/bridge/router.h"

#include "qivpeer/bridge/clean_path.h"

namespace qiv::bridge {
namespace {

bool isSubtree(std::string_view pattern) { return !pattern.empty() && pattern.back() == '/'; }

// Go's Redirect: a Location, and for GET a short HTML body naming it.
void writeRedirect(const Request& req, Response& res, const std::string& location) {
  res.headers.set("Location", location);
  // HEAD gets the Content-Type that a GET would get, but no body.
  if (req.method == "GET" || req.method == "HEAD") res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.status = 307;
  res.body.clear();
  if (req.method == "GET") res.body = "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
}

}  // namespace

p2p::Status Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') return p2p::fail("http: invalid pattern " + pattern);
  if (!handler) return p2p::fail("http: nil handler");
  for (const auto& r : routes_) {
    if (r.pattern == pattern) return p2p::fail("http: multiple registrations for " + pattern);
  }
  routes_.push_back({std::move(pattern), std::move(handler)});
  return {};
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.pattern);
  return out;
}

const Router::Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    // An exact pattern wins at once. Among subtrees the longest wins whatever the order of
    // registration: for "/a/b/c", "/a/" beats "/".
    if (r.pattern == path) return &r;
    if (isSubtree(r.pattern) && path.starts_with(r.pattern) && (!best || r.pattern.size() > best->pattern.size()))
      best = &r;
  }
  return best;
}

bool Router::redirectsToSubtree(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  std::string withSlash = std::string(path) + "/";
  bool exact = false, subtree = false;
  for (const auto& r : routes_) {
    if (r.pattern == path) exact = true;
    if (r.pattern == withSlash) subtree = true;
  }
  return subtree && !exact;
}

Router::Decision Router::decide(const Request& req) const {
  Decision d;
  const std::string& raw = req.url.path;
  // CONNECT targets are authorities, not paths: only the slash redirect applies.
  std::string path = req.method == "CONNECT" ? raw : cleanPath(raw);
  // Tested before the normal-form redirect, so that "/x/../a" with only "/a/" registered needs one
  // redirect instead of two.
  if (redirectsToSubtree(path)) {
    d.redirect = redirectLocation(path + "/", req.url.rawQuery);
    return d;
  }
  if (path != raw) {
    d.redirect = redirectLocation(path, req.url.rawQuery);
    return d;
  }
  if (const Route* r = match(path)) d.pattern = r->pattern;
  return d;
}

p2p::Task<void> Router::serve(const Request& req, Response& res) const {
  Decision d = decide(req);
  if (!d.redirect.empty()) {
    writeRedirect(req, res, d.redirect);
    co_return;
  }
  for (const auto& r : routes_) {
    if (r.pattern == d.pattern && !d.pattern.empty()) {
      // The handler runs from its place in routes_, and a coroutine lambda reads its captures
      // there even after a suspension. Register all patterns before serving, since adding one can
      // move the stored handlers.
      co_await r.handler(req, res);
      co_return;
    }
  }
  writeError(res, 404, "404 page not found");
}

}  // namespace qiv::bridge
