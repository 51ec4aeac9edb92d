// Path on arbitrary text. Whatever it accepts must be short, free of
// control characters, and one of the three forms.
#include <cstdlib>
#include <string_view>

#include "wire/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  if (!qiv::wire::Path(s)) return 0;
  const std::string_view path = s.substr(0, s.find('?'));
  const bool shape = s.size() <= qiv::wire::maxPathBytes &&
                     (path == "/health" || path == "/mempool" || (path == "/blocks" && s.size() > path.size() + 1));
  bool clean = true;
  for (unsigned char c : s) clean = clean && c >= 0x20 && c != 0x7f && c != ';';
  if (!shape || !clean) std::abort();
  return 0;
}
