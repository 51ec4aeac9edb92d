// Costs of the request grammars and of the JSON validity check that every
// chain-read and pool answer passes.
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.h"
#include "wire/path.h"
#include "wire/pool_request.h"

namespace {

// Building and destroying the Path is timed; the input string is ready before the loop. The
// outcome is not looked at, so a rejected target is measured the same way as an accepted one.
void pathCase(benchmark::State& state, const std::string& path) {
  for (auto _ : state) benchmark::DoNotOptimize(qiv::wire::Path(path));
}

void poolCase(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(qiv::wire::PoolRequest(p2p::asBytes(doc)));
  // Gives a byte rate beside the time, as the pool cases differ widely in length.
  state.SetBytesProcessed(int64_t(state.iterations() * doc.size()));
}

// About 1 MB shaped like a block listing: objects with hashes, numbers,
// nested arrays and some escaped and non-ASCII text.
std::string blockListing(size_t target) {
  std::string doc = "{\"blocks\":[";
  // Entries are added whole, so the loop overshoots by less than one: for 1 << 20 = 1048576 it
  // stops after 3188 entries, and the closing brackets bring the text to 1048864 bytes.
  for (size_t i = 0; doc.size() < target; ++i) {
    if (i) doc += ',';
    doc += "{\"height\":" + std::to_string(100000 + i) + ",\"hash\":\"" + std::string(64, "0123456789abcdef"[i % 16]) +
           "\",\"time\":1709294405,\"difficulty\":1.25e-3,\"txs\":[\"" + std::string(64, 'a') + "\",\"" +
           std::string(64, 'b') + "\"],\"note\":\"caf\xC3\xA9 \\u00e9 \\\"q\\\" \\n\",\"final\":true,\"prev\":null}";
  }
  doc += "]}";
  return doc;
}

void jsonValid(benchmark::State& state) {
  const std::string doc = blockListing(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(qiv::json::valid(doc));
  state.SetBytesProcessed(int64_t(state.iterations() * doc.size()));
  // The real length, since it comes out a little above the size asked for.
  state.counters["doc_bytes"] = double(doc.size());
}

void jsonDecodeObject(benchmark::State& state) {
  const std::string doc = blockListing(1 << 20);
  // Takes the same text as jsonValid, so the two figures can be set side by side. Freeing the
  // decoded result is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(qiv::json::decodeObject(doc));
  state.SetBytesProcessed(int64_t(state.iterations() * doc.size()));
}

const std::string token = "AZaz09_-AZaz09_-AZaz09_-AZaz09_-";

}  // namespace

BENCHMARK_CAPTURE(pathCase, health, std::string("/health"));
BENCHMARK_CAPTURE(pathCase, blocks, std::string("/blocks?start=9007199254740990&limit=16"));
// %61 is 'a' and %31%36 is "16", so the names and values decode to start=5 and limit=16; the extra
// ampersands leave empty pairs between them.
BENCHMARK_CAPTURE(pathCase, blocks_escaped, std::string("/blocks?&st%61rt=5&&limit=%31%36&"));
BENCHMARK_CAPTURE(pathCase, invalid_third_name, std::string("/blocks?start=1&limit=2&x=3"));
// 14 + 200 = 214 characters.
BENCHMARK_CAPTURE(pathCase, too_long, "/blocks?start=" + std::string(200, '0'));
BENCHMARK_CAPTURE(poolCase, info, std::string(R"({"op":"info"})"));
BENCHMARK_CAPTURE(poolCase, job, R"({"op":"job","address":"c)" + std::string(72, 'e') + "\"}");
BENCHMARK_CAPTURE(poolCase, share, R"({"op":"share","nonce":4503599627370495,"job":")" + token + "\"}");
BENCHMARK_CAPTURE(poolCase, invalid_2048, "{\"op\":\"info\",\"pad\":\"" + std::string(2020, 'x') + "\"}");
BENCHMARK(jsonValid)->Unit(benchmark::kMicrosecond);
BENCHMARK(jsonDecodeObject)->Unit(benchmark::kMicrosecond);
