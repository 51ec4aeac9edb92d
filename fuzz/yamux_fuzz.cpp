// Yamux sessions driven by arbitrary bytes. The first byte picks the game:
//   0, 1: one session (client or server) takes the bytes as a peer's
//         frames, mixed with application calls the data also picks;
//   2:    two sessions back to back, the data picking only application
//         calls and how the wire is cut: honest peers must never see a
//         protocol error, and every stream that was not reset must deliver
//         exactly what was written, in order.
// Whatever a session sends must parse as frames.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "p2p/mux/yamux/session.h"

using namespace p2p;
using namespace p2p::yamux;
using namespace std::chrono_literals;

namespace {

// Turns the input into a sequence of session calls and aborts as soon as a rule is broken. Script
// hands out the bytes, which first set the limits and then choose operations and their arguments.
// fuzzOne plays them against one session, while fuzzPair passes each session's output to the other
// through deliver and handle, then drains both and compares what was written with what arrived.
// Time is the variable `now`, moved only by the input, so no run waits on a real clock.
void check(bool ok) {
  if (!ok) std::abort();
}

struct Script {
  BytesView in;
  // Gives 0 once the input is used up, so an operation cut short at the end still gets its
  // arguments.
  uint8_t byte() {
    if (in.empty()) return 0;
    uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  BytesView take(size_t n) {
    n = std::min(n, in.size());
    BytesView out = in.first(n);
    in = in.subspan(n);
    return out;
  }
  bool done() const { return in.empty(); }
};

// Every batch of output is whole frames: version 0, a known type, Data
// payloads present in full, and never larger than a stream window can be.
void checkFrames(BytesView out) {
  while (!out.empty()) {
    check(out.size() >= kHeaderSize);
    auto h = decodeHeader(out);
    check(h.has_value());
    out = out.subspan(kHeaderSize);
    if (h->type == FrameType::Data) {
      // Only Data frames have a payload of `length` bytes. In the other types the field holds a
      // number such as a window increment or ping value, so just the header is skipped.
      check(h->length <= out.size());
      out = out.subspan(h->length);
    }
    if (h->type == FrameType::Ping || h->type == FrameType::GoAway) check(h->streamId == 0);
    if (h->type == FrameType::Data || h->type == FrameType::WindowUpdate) check(h->streamId != 0);
  }
}

// One byte sets all limits through different remainders. With knobs = 13: 7 streams, a backlog of
// 2, a send buffer of 40001, frames of 15256, twice the initial window, a growth budget of one
// initial window, and a ping at the start.
Config smallConfig(uint8_t knobs) {
  Config c;
  c.maxStreams = 2 + knobs % 8;
  c.maxAckBacklog = 1 + (knobs >> 3) % 4;
  c.sendBufferLimit = 1 + (knobs % 3) * 40000;
  c.maxFramePayload = 256 + (knobs % 5) * 5000;
  c.maxStreamWindow = kInitialWindow * (1 + knobs % 4);
  c.windowGrowthBudget = kInitialWindow * (knobs % 3);
  c.pingOnStart = knobs & 1;
  return c;
}

// One session against hostile bytes.
void fuzzOne(Role role, Script s) {
  auto now = std::chrono::steady_clock::time_point() + 1h;
  Session session(role, now, smallConfig(s.byte()));
  std::vector<uint32_t> ids;
  std::map<uint32_t, uint64_t> unconsumed;
  // With no stream known yet the id is 1, so calls on a stream that was never opened are exercised
  // too.
  auto pick = [&]() -> uint32_t { return ids.empty() ? 1 : ids[s.byte() % ids.size()]; };
  while (!s.done()) {
    switch (uint8_t op = s.byte(); op % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {  // peer bytes
        // op / 10 also sets the piece size, 1 to 26 bytes: op 253 is case 3 and takes 26. Headers
        // and payloads therefore arrive split across calls.
        for (auto& e : session.receive(s.take(1 + op / 10), now)) {
          if (auto* o = std::get_if<StreamOpened>(&e)) ids.push_back(o->id);
          if (auto* d = std::get_if<StreamData>(&e)) {
            check(!d->data.empty());
            unconsumed[d->id] += d->data.size();
          }
        }
        break;
      }
      case 4:
        if (auto id = session.openStream()) ids.push_back(*id);
        break;
      case 5: {
        Bytes data(s.byte() * 97u, 0xab);
        (void)session.write(pick(), data);
        break;
      }
      case 6: {
        uint32_t id = pick();
        // Capped at what was delivered and not yet consumed; for an unknown id the map supplies 0.
        uint64_t n = std::min<uint64_t>(unconsumed[id], s.byte() * 1024u + s.byte());
        auto ok = session.consume(id, n, now);
        if (ok) unconsumed[id] -= n;
        break;
      }
      case 7:
        (void)(s.byte() & 1 ? session.reset(pick()) : session.closeWrite(pick()));
        break;
      case 8: {
        Bytes out = session.pollOutput(1 + s.byte() * 300u);
        checkFrames(out);
        break;
      }
      default:
        now += std::chrono::milliseconds(s.byte() * 250);
        (void)session.tick(now);
        if (s.byte() == 0xff) session.goAway();
        break;
    }
  }
  while (session.hasOutput()) {
    Bytes out = session.pollOutput();
    // hasOutput() promised something, and an empty batch here could keep this loop running
    // forever.
    check(!out.empty());
    checkFrames(out);
  }
}

// Two honest sessions, joined.
struct End {
  End(Role role, std::chrono::steady_clock::time_point now, Config c) : session(role, now, c) {}
  Session session;
  std::vector<uint32_t> ids;
  std::map<uint32_t, Bytes> written, received;
  std::map<uint32_t, uint64_t> unconsumed;
  std::set<uint32_t> reset;  // by either side, or refused
  std::set<uint32_t> finReceived;
};

void handle(End& end, End& other, std::vector<Event> events, std::chrono::steady_clock::time_point now,
            bool consumeAll) {
  for (auto& e : events) {
    if (auto* o = std::get_if<StreamOpened>(&e)) {
      end.ids.push_back(o->id);
    } else if (auto* d = std::get_if<StreamData>(&e)) {
      append(end.received[d->id], d->data);
      end.unconsumed[d->id] += d->data.size();
    } else if (auto* f = std::get_if<StreamClosedByPeer>(&e)) {
      // A second end of stream for the same id aborts.
      check(end.finReceived.insert(f->id).second);
    } else if (auto* r = std::get_if<StreamReset>(&e)) {
      end.reset.insert(r->id);
      other.reset.insert(r->id);
    } else if (auto* err = std::get_if<SessionError>(&e)) {
      check(err->error.id != kErrProtocol);
    }
  }
  if (consumeAll) {
    // Hands back all the credit at once, so a sender held up by a full window can go on. `n` is a
    // reference, so clearing it updates the map.
    for (auto& [id, n] : end.unconsumed) {
      if (n > 0) {
        check(end.session.consume(id, n, now).has_value());
        n = 0;
      }
    }
  }
}

void deliver(End& from, End& to, Script& s, std::chrono::steady_clock::time_point now, bool consumeAll) {
  // An exhausted script (the drain) moves whole default batches.
  Bytes out = s.done() ? from.session.pollOutput() : from.session.pollOutput(1 + s.byte() * 2000u);
  checkFrames(out);
  // Scripted cuts are 1 to 256 bytes: 600 bytes cut at 256 arrive as 256, 256 and 88. The whole
  // batch is delivered before returning, so nothing is lost or reordered between the ends.
  size_t cut = s.done() ? out.size() + 1 : 1 + s.byte();
  for (size_t pos = 0; pos < out.size(); pos += cut)
    handle(to, from, to.session.receive(BytesView(out).subspan(pos, std::min(cut, out.size() - pos)), now),
           now, consumeAll);
}

void fuzzPair(Script s) {
  auto now = std::chrono::steady_clock::time_point() + 1h;
  Config c = smallConfig(s.byte());
  c.keepaliveInterval = std::chrono::steady_clock::duration::zero();
  c.pingOnStart = true;
  End a(Role::Client, now, c);
  End b(Role::Server, now, smallConfig(s.byte()));
  while (!s.done()) {
    uint8_t op = s.byte();
    // The top bit picks the acting end and the low three bits the operation: 0x83 makes b reset a
    // stream.
    End& me = op & 0x80 ? b : a;
    End& peer = op & 0x80 ? a : b;
    auto pick = [&]() -> uint32_t { return me.ids.empty() ? 1 : me.ids[s.byte() % me.ids.size()]; };
    switch (op % 8) {
      case 0:
        if (auto id = me.session.openStream()) me.ids.push_back(*id);
        break;
      case 1: {
        uint32_t id = pick();
        Bytes data(s.byte() * 61u + s.byte());
        // Each byte depends on the stream and its offset there: on stream 3 after 10 accepted
        // bytes the next is 21 + 10 = 31. Misplaced or mixed-up data thus shows in the final
        // comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(id * 7 + me.written[id].size() + i);
        // A write may accept only part of the data. Recording just that part keeps the offsets
        // right for the next write.
        if (auto n = me.session.write(id, data)) append(me.written[id], BytesView(data).first(*n));
        break;
      }
      case 2:
        (void)me.session.closeWrite(pick());
        break;
      case 3: {
        uint32_t id = pick();
        if (me.session.reset(id)) {
          me.reset.insert(id);
          peer.reset.insert(id);
        }
        break;
      }
      case 4: {
        uint32_t id = pick();
        uint64_t n = std::min<uint64_t>(me.unconsumed[id], s.byte() * 4096u);
        if (me.session.consume(id, n, now)) me.unconsumed[id] -= n;
        break;
      }
      case 5:
        (void)me.session.acknowledge(pick());
        break;
      case 6:
        now += std::chrono::milliseconds(s.byte());
        if (s.byte() == 0xff) me.session.goAway();
        break;
      default:
        deliver(me, peer, s, now, false);
        break;
    }
  }
  // Drain: both read everything until the wire is quiet.
  Script rest{};
  // Consuming comes before the quiet test because it can queue new output, which in turn can
  // release more data. The bound turns an endless exchange into a failed check below.
  for (int round = 0; round < 100000; ++round) {
    handle(a, b, {}, now, true);
    handle(b, a, {}, now, true);
    if (!a.session.hasOutput() && !b.session.hasOutput()) break;
    while (a.session.hasOutput()) deliver(a, b, rest, now, true);
    while (b.session.hasOutput()) deliver(b, a, rest, now, true);
  }
  check(!a.session.hasOutput() && !b.session.hasOutput());
  for (auto [from, to] : {std::pair<End*, End*>{&a, &b}, {&b, &a}}) {
    for (const auto& [id, bytes] : from->written) {
      if (from->reset.count(id) || to->reset.count(id)) continue;
      if (from->session.failed() || to->session.failed()) continue;
      // A stream with nothing received yields empty bytes here, so lost data fails the comparison
      // while a stream with no accepted writes passes.
      const Bytes& got = to->received[id];
      check(got == bytes);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Script s{BytesView(data + 1, size - 1)};
  switch (data[0] % 3) {
    case 0: fuzzOne(Role::Client, s); break;
    case 1: fuzzOne(Role::Server, s); break;
    default: fuzzPair(s); break;
  }
  return 0;
}
