#pragma once
// Two yamux sessions back to back in memory, with a clock the test moves.
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/mux/yamux/session.h"

namespace p2p::yamux::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline Config quietConfig() {
  Config c;
  c.pingOnStart = false;
  c.keepaliveInterval = Clock::duration::zero();
  c.ackDelay = Clock::duration::zero();  // ACKs at once unless a test holds them
  return c;
}

// One end: its session and what its application saw.
struct Peer {
  Peer(Role role, Clock::time_point now, Config config) : session(role, now, config) {}

  Session session;
  std::vector<Event> events;
  std::vector<uint32_t> opened;  // StreamOpened, in order
  std::map<uint32_t, Bytes> received;
  std::set<uint32_t> finished;  // FIN from the peer
  std::set<uint32_t> resets;
  std::vector<Clock::duration> rtts;
  std::vector<uint32_t> goAways;
  std::vector<Error> errors;
  // What the application does with what arrives.
  bool autoAccept = true;
  bool autoConsume = true;

  void handle(std::vector<Event> batch, Clock::time_point now) {
    for (auto& e : batch) {
      if (auto* o = std::get_if<StreamOpened>(&e)) {
        opened.push_back(o->id);
        if (autoAccept) {
          EXPECT_TRUE(session.acknowledge(o->id));
        }
      } else if (auto* d = std::get_if<StreamData>(&e)) {
        append(received[d->id], d->data);
        if (autoConsume) {
          EXPECT_TRUE(session.consume(d->id, d->data.size(), now));
        }
      } else if (auto* f = std::get_if<StreamClosedByPeer>(&e)) {
        EXPECT_TRUE(finished.insert(f->id).second) << "second FIN event for " << f->id;
      } else if (auto* r = std::get_if<StreamReset>(&e)) {
        resets.insert(r->id);
      } else if (auto* p = std::get_if<PingRtt>(&e)) {
        rtts.push_back(p->rtt);
      } else if (auto* g = std::get_if<GoAwayReceived>(&e)) {
        goAways.push_back(g->code);
      } else if (auto* s = std::get_if<SessionError>(&e)) {
        errors.push_back(s->error);
      }
      events.push_back(std::move(e));
    }
  }
};

// Moves bytes between the two ends `chunk` at a time.
struct Link {
  explicit Link(Config clientConfig = quietConfig(), Config serverConfig = quietConfig(),
                size_t chunkSize = 1 << 20)
      : client(Role::Client, now, clientConfig), server(Role::Server, now, serverConfig),
        chunk(chunkSize) {}

  Clock::time_point now = Clock::time_point() + 1000h;
  Peer client;
  Peer server;
  size_t chunk;
  uint64_t bytesMoved = 0;

  // Delivers `from`'s pending output to `to`; returns whether any moved.
  bool flush(Peer& from, Peer& to) {
    bool moved = false;
    while (from.session.hasOutput()) {
      Bytes out = from.session.pollOutput();
      if (out.empty()) {
        ADD_FAILURE() << "hasOutput() but pollOutput() gave nothing";
        break;
      }
      moved = true;
      bytesMoved += out.size();
      for (size_t pos = 0; pos < out.size(); pos += chunk)
        to.handle(to.session.receive(BytesView(out).subspan(pos, std::min(chunk, out.size() - pos)), now),
                  now);
    }
    return moved;
  }
  // Until neither side has anything to send.
  void pump(int maxRounds = 100000) {
    for (int i = 0; i < maxRounds; ++i) {
      bool a = flush(client, server);
      bool b = flush(server, client);
      if (!a && !b) return;
    }
    ADD_FAILURE() << "link did not settle";
  }
};

// Compares byte strings without printing megabytes when they differ.
inline ::testing::AssertionResult sameBytes(const Bytes& want, const Bytes& got) {
  if (want == got) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  return ::testing::AssertionFailure() << "want " << want.size() << " bytes, got " << got.size()
                                       << ", first difference at " << i;
}

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 9));
  return b;
}

// Frames in a batch of output, for checking what went on the wire.
struct WireFrame {
  FrameHeader header;
  Bytes payload;
};
inline std::vector<WireFrame> parseFrames(BytesView out) {
  std::vector<WireFrame> frames;
  while (out.size() >= kHeaderSize) {
    auto h = decodeHeader(out);
    if (!h) {
      ADD_FAILURE() << h.error().message;
      break;
    }
    out = out.subspan(kHeaderSize);
    WireFrame f{*h, {}};
    if (h->type == FrameType::Data) {
      size_t n = std::min<size_t>(h->length, out.size());
      f.payload.assign(out.begin(), out.begin() + n);
      out = out.subspan(n);
    }
    frames.push_back(std::move(f));
  }
  EXPECT_TRUE(out.empty()) << "partial frame at the end of a batch";
  return frames;
}

inline Bytes frameBytes(FrameHeader h, BytesView payload = {}) {
  Bytes out;
  appendHeader(out, h);
  append(out, payload);
  return out;
}

}  // namespace p2p::yamux::testing
