// The JSON reader on arbitrary bytes. Cross-checks: whatever a decoder
// accepts, valid() accepts, and every raw member or element it returns is
// itself a valid document; decoded strings are well-formed UTF-8 that the
// writer writes and the reader reads back unchanged.
#include <cstdlib>
#include <string>

#include "json/reader.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool wellFormedUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = qiv::json::utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void checkRaw(std::string_view raw) {
  require(!raw.empty() && qiv::json::valid(raw));
  require(raw.front() != ' ' && raw.back() != ' ' && raw.back() != '\n');
  auto s = qiv::json::decodeString(raw);
  const auto kind = qiv::json::kindOf(raw);
  require(bool(s) == (kind == qiv::json::Kind::string || kind == qiv::json::Kind::null));
  if (s) {
    require(wellFormedUtf8(*s));
    const std::string written = qiv::json::quote(*s);
    require(qiv::json::valid(written));
    auto back = qiv::json::decodeString(written);
    require(back && *back == *s);
  }
  (void)qiv::json::decodeUnsigned(raw, UINT64_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const p2p::BytesView doc(data, size);
  const bool ok = qiv::json::valid(doc);
  require(ok == bool(qiv::json::check(p2p::asText(doc))));

  if (auto obj = qiv::json::decodeObject(doc)) {
    require(ok);
    require(obj->size() <= obj->members().size());
    for (const auto& m : obj->members()) {
      checkRaw(m.raw);
      require(wellFormedUtf8(m.name));
      require(obj->find(m.name).has_value());
    }
  }
  if (auto elements = qiv::json::decodeArray(doc)) {
    require(ok);
    for (auto raw : *elements) checkRaw(raw);
  }
  if (auto s = qiv::json::decodeString(p2p::asText(doc))) require(ok);
  return 0;
}
