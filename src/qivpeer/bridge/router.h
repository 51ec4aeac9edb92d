#pragma once
// The bridge's path router, with the rules of Go's ServeMux that local
// clients depend on:
//   - a pattern ending in "/" is a subtree (it matches itself and every
//     path below it, the longest such pattern winning); any other pattern
//     matches only its exact path;
//   - method and Host play no part;
//   - a path that is not in normal form is redirected (307) to its normal
//     form, and the root of a subtree asked for without its slash is
//     redirected to it with the slash, the query (when not empty) kept;
//   - anything else is 404 "404 page not found".
#include <string>
#include <string_view>
#include <vector>

#include "qivpeer/bridge/http_message.h"

namespace qiv::bridge {

class Router {
 public:
  // Patterns must start with "/"; a pattern registered twice is refused.
  p2p::Status handle(std::string pattern, Handler handler);

  // Answers the request through the matching handler or the router's own
  // redirect or 404.
  p2p::Task<void> serve(const Request& req, Response& res) const;

  // The patterns in the order registered.
  std::vector<std::string> patterns() const;

  // What serve() decides, without running a handler: the matched pattern
  // (empty when none), or the Location of a redirect.
  struct Decision {
    std::string pattern;
    std::string redirect;  // non-empty: answer 307 with this Location
  };
  Decision decide(const Request& req) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* match(std::string_view path) const;
  bool redirectsToSubtree(std::string_view path) const;

  std::vector<Route> routes_;
};

}  // namespace qiv::bridge
