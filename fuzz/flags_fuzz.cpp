// The command-line parser over arbitrary argument vectors: NUL bytes split
// the input into arguments.
#include <cstdint>
#include <string>
#include <vector>

#include "qivpeer/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(char(data[i]));
  }
  auto out = qiv::parseFlags(args);
  if (auto* p = std::get_if<qiv::FlagsParsed>(&out)) {
    // Whatever was left over is a suffix of the input.
    if (p->rest.size() > args.size()) __builtin_trap();
  }
  int64_t v = 0;
  std::string reason;
  (void)qiv::parseFlagInt(args.front(), v, reason);
  return 0;
}
