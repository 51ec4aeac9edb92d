// PoolRequest on arbitrary bytes. Whatever it accepts must be a valid JSON
// object of at most 2048 bytes with one to three distinct members.
#include <cstdlib>

#include "json/reader.h"
#include "wire/pool_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const p2p::BytesView doc(data, size);
  if (!qiv::wire::PoolRequest(doc)) return 0;
  if (size > qiv::wire::maxPoolRequestBytes || !qiv::json::valid(doc)) std::abort();
  auto obj = qiv::json::decodeObject(doc);
  if (!obj || obj->size() < 1 || obj->size() > 3 || !obj->find("op")) std::abort();
  return 0;
}
