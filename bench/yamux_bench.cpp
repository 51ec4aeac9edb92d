// Yamux session throughput in memory: 64 MiB written on streams of one
// session, framed, parsed by a second session, consumed and credited back,
// with window updates flowing the other way. The figure is the muxer's own
// cost (framing, copying, flow control), without sockets or encryption.
// Runs with one stream and with 16 streams sharing the 64 MiB.
//
// On AMD EPYC hosts glibc copies large buffers with `rep movsb`, which runs
// up to ten times slower for some source/destination alignments; the
// one-stream run hits that. Running with
//   GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=100000000
// shows the muxer's own cost without the copy-path artefact.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "p2p/mux/yamux/session.h"

using namespace p2p;
using namespace p2p::yamux;

namespace {

constexpr size_t kTotal = size_t(64) << 20;
constexpr size_t kWriteSize = 64 * 1024;

Config benchConfig() {
  Config c;
  c.pingOnStart = false;
  c.keepaliveInterval = std::chrono::steady_clock::duration::zero();
  return c;
}

// Moves every event's data into the bin and consumes it; returns bytes.
size_t drain(Session& s, std::vector<Event> events, std::chrono::steady_clock::time_point now) {
  size_t got = 0;
  for (auto& e : events) {
    if (auto* o = std::get_if<StreamOpened>(&e)) {
      (void)s.acknowledge(o->id);
    } else if (auto* d = std::get_if<StreamData>(&e)) {
      got += d->data.size();
      benchmark::DoNotOptimize(d->data.data());
      (void)s.consume(d->id, d->data.size(), now);
    }
  }
  return got;
}

void transfer64MiB(benchmark::State& state) {
  const size_t streams = static_cast<size_t>(state.range(0));
  const Bytes chunk(kWriteSize, 0x3c);
  const auto now = std::chrono::steady_clock::now();
  Bytes wire;  // reused across batches, as a socket writer would
  for (auto _ : state) {
    Session sender(Role::Client, now, benchConfig());
    Session receiver(Role::Server, now, benchConfig());
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < streams; ++i) ids.push_back(*sender.openStream());
    const size_t perStream = kTotal / streams;
    std::vector<size_t> written(streams, 0);
    size_t received = 0;
    while (received < kTotal) {
      for (size_t i = 0; i < streams; ++i) {
        if (written[i] < perStream) {
          size_t want = std::min(chunk.size(), perStream - written[i]);
          written[i] += *sender.write(ids[i], BytesView(chunk).first(want));
        }
      }
      while (sender.hasOutput()) {
        wire.clear();
        sender.appendOutput(wire);
        received += drain(receiver, receiver.receive(wire, now), now);
      }
      while (receiver.hasOutput()) {
        wire.clear();
        receiver.appendOutput(wire);
        (void)sender.receive(wire, now);
      }
    }
    if (received != kTotal) state.SkipWithError("byte count mismatch");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(transfer64MiB)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
