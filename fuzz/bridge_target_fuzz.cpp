// The bridge's own parsing of request heads and targets: head scanning,
// target splitting and decoding, path cleaning, redirect locations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qivpeer/bridge/clean_path.h"
#include "qivpeer/bridge/head_scan.h"
#include "qivpeer/bridge/request_target.h"

using namespace qiv::bridge;

static void require(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto n = headLength(in, 8192)) require(*n <= in.size() && *n <= 8192 + 4 && in[*n - 1] == '\n');
  if (auto v = requestLineVersion(in)) require(v->first >= 0 && v->first <= 9 && v->second >= 0 && v->second <= 9);

  for (bool connect : {false, true}) {
    auto t = parseRequestTarget(in, connect);
    if (!t) continue;
    // An origin-form target comes back unchanged from its pieces.
    if (!connect && !in.empty() && in[0] == '/') require(t->pathAndQuery() == in);
    require(t->path.size() <= t->rawPath.size());
  }

  std::string clean = cleanPath(in);
  require(!clean.empty() && clean[0] == '/');
  require(clean.find("//") == std::string::npos);
  require(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  require(cleanPath(clean) == clean);
  if (!in.empty() && in.back() == '/') require(clean.back() == '/');

  // A redirect location decodes back to the path it names.
  std::string loc = redirectLocation(clean, "");
  auto back = unescapePath(loc);
  require(back && *back == clean);
  return 0;
}
