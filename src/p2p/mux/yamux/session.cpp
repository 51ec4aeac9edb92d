#include "p2p/mux/yamux/session.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>

#include "p2p/mux/yamux/receive_window.h"
#include "p2p/mux/yamux/send_buffer.h"

namespace p2p::yamux {
namespace {

constexpr std::string_view kErrKeepalive = "yamux.keepalive_timeout";
constexpr std::string_view kErrUnknownStream = "yamux.unknown_stream";
constexpr std::string_view kErrRefused = "yamux.refused";

struct Stream {
  Stream(bool isOutbound, Session::TimePoint now) : outbound(isOutbound), recv(kInitialWindow, now) {}

  bool outbound;
  bool synToSend = false;     // outbound: SYN rides on the next frame
  bool ackToSend = false;     // inbound, accepted: ACK rides on the next frame
  // Accepted without a write: the ACK waits this long for a frame to ride
  // on (the reply, usually) before it goes in a frame of its own.
  std::optional<Session::TimePoint> ackHeldUntil;
  bool acceptedByUs = false;  // inbound only
  bool ackedByPeer = false;   // outbound only
  bool finQueued = false;     // closeWrite() called
  bool finSent = false;
  bool finReceived = false;
  bool scheduled = false;  // in the ready list
  // Reset by the application while data it wrote was still queued: the
  // stream is gone for the application, but that data goes out before the
  // RST, so an answer written just before a reset (a refusal, an error
  // message) reaches the peer.
  bool resetting = false;
  uint32_t sendWindow = kInitialWindow;
  uint32_t windowDeltaToSend = 0;
  SendBuffer send;
  ReceiveWindow recv;

  bool finDue() const { return finQueued && !finSent && send.empty(); }
  bool hasFrameDue() const {
    return synToSend || (ackToSend && !ackHeldUntil) || windowDeltaToSend > 0 || finDue() ||
           (!send.empty() && sendWindow > 0);
  }
};

Error unknownStream(uint32_t id) {
  return Error(kErrUnknownStream, "no open yamux stream " + std::to_string(id));
}

}  // namespace

struct Session::Impl {
  Impl(Role r, TimePoint t, Config c)
      : role(r), cfg(c), now(t), nextId(r == Role::Client ? 1 : 2), lastPingAt(t) {}

  Role role;
  Config cfg;
  TimePoint now;  // latest time we were given
  uint64_t nextId;
  std::unordered_map<uint32_t, Stream> streams;
  size_t outboundUnacked = 0;  // our streams the peer has not ACKed
  size_t inboundUnacked = 0;   // peer's streams we have not accepted
  uint64_t growthUsed = 0;     // window growth beyond initial, all streams

  std::deque<FrameHeader> control;  // session frames and resets, sent first
  std::deque<uint32_t> ready;       // streams with a frame due, in turn
  // Held ACKs in the order they fall due (one delay for all); entries of
  // streams acknowledged or gone since are skipped when they come up.
  std::deque<std::pair<uint32_t, TimePoint>> heldAcks;

  // Input: a header being assembled, then the payload of a Data frame.
  uint8_t header[kHeaderSize] = {};
  size_t headerFill = 0;
  uint32_t payloadLeft = 0;
  uint32_t payloadStream = 0;  // 0: the payload is dropped
  bool finAfterPayload = false;

  std::optional<std::pair<uint32_t, TimePoint>> pingInFlight;  // opaque, sent at
  uint32_t nextPingValue = 1;
  TimePoint lastPingAt;
  std::optional<Duration> rtt;

  bool goAwaySent = false;
  bool goAwayReceived = false;
  std::optional<Error> failure;
  std::vector<Event> events;

  bool isPeerId(uint32_t id) const { return (id % 2 == 1) == (role == Role::Server); }
  Stream* find(uint32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }
  // A stream the application may still use: not one being reset.
  Stream* findLive(uint32_t id) {
    Stream* s = find(id);
    return s && !s->resetting ? s : nullptr;
  }
  const Stream* findLive(uint32_t id) const { return const_cast<Impl*>(this)->findLive(id); }

  void schedule(uint32_t id, Stream& s) {
    if (!s.scheduled && s.hasFrameDue()) {
      s.scheduled = true;
      ready.push_back(id);
    }
  }

  void removeStream(uint32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    Stream& s = it->second;
    if (s.outbound && !s.ackedByPeer) --outboundUnacked;
    if (!s.outbound && !s.acceptedByUs) --inboundUnacked;
    growthUsed -= s.recv.window() - kInitialWindow;
    streams.erase(it);  // a stale id left in `ready` is skipped there
  }

  void accept(uint32_t id, Stream& s) {
    if (s.outbound) return;
    s.ackHeldUntil.reset();
    if (!s.acceptedByUs) {
      s.acceptedByUs = true;
      s.ackToSend = true;
      --inboundUnacked;
    }
    schedule(id, s);
  }

  // Accepting without writing: the application is about to answer, so the
  // ACK is held for a short while to ride on that answer; a lone ACK frame
  // would cost the peer a wake-up of its own.
  void acceptSoon(uint32_t id, Stream& s) {
    if (s.outbound || s.acceptedByUs) return;
    if (cfg.ackDelay <= Duration::zero()) return accept(id, s);
    s.acceptedByUs = true;
    s.ackToSend = true;
    --inboundUnacked;
    s.ackHeldUntil = now + cfg.ackDelay;
    heldAcks.emplace_back(id, *s.ackHeldUntil);
  }

  void releaseHeldAcks() {
    while (!heldAcks.empty() && heldAcks.front().second <= now) {
      uint32_t id = heldAcks.front().first;
      heldAcks.pop_front();
      Stream* s = find(id);
      if (!s || !s->ackHeldUntil) continue;
      s->ackHeldUntil.reset();
      schedule(id, *s);
    }
  }

  void fail(Error error, std::optional<GoAwayCode> goAway) {
    if (failure) return;
    failure = error;
    events.push_back(SessionError{std::move(error)});
    streams.clear();
    ready.clear();
    heldAcks.clear();
    control.clear();
    payloadLeft = 0;
    pingInFlight.reset();
    if (goAway && !goAwaySent) {
      goAwaySent = true;
      control.push_back({FrameType::GoAway, 0, 0, static_cast<uint32_t>(*goAway)});
    }
  }
  void protocolError(std::string message) {
    fail(Error(kErrProtocol, "yamux protocol error: " + std::move(message)),
         GoAwayCode::ProtocolError);
  }

  // Frames we owe the peer for its own requests (ping answers, refusals):
  // a peer that keeps asking without reading our answers is flooding.
  void queueAnswer(const FrameHeader& frame) {
    if (control.size() >= cfg.maxQueuedControlFrames) {
      protocolError("peer sends requests faster than it reads the answers");
      return;
    }
    control.push_back(frame);
  }

  void sendPing(TimePoint at) {
    uint32_t value = nextPingValue++;
    pingInFlight = {value, at};
    lastPingAt = at;
    control.push_back({FrameType::Ping, flag::Syn, 0, value});
  }

  void deliver(BytesView bytes) {
    if (payloadStream == 0 || bytes.empty() || !find(payloadStream)) return;
    // Data for the stream that just had some joins it while that is small
    // (a trickle of tiny frames must not cost an event each), or while it
    // fits the room already there; bulk data gets an event of its own, so
    // no payload byte is copied twice by a growing buffer.
    if (!events.empty()) {
      if (auto* last = std::get_if<StreamData>(&events.back()); last && last->id == payloadStream) {
        constexpr size_t kJoinBelow = 4096;
        if (last->data.size() < kJoinBelow || last->data.capacity() - last->data.size() >= bytes.size()) {
          append(last->data, bytes);
          return;
        }
      }
    }
    events.push_back(StreamData{payloadStream, Bytes(bytes.begin(), bytes.end())});
  }

  void peerFinished(uint32_t id) {
    Stream* s = find(id);
    if (!s || s->finReceived) return;
    s->finReceived = true;
    events.push_back(StreamClosedByPeer{id});
    if (s->finSent) removeStream(id);
  }

  void dataFrameDone() {
    if (finAfterPayload && payloadStream != 0) peerFinished(payloadStream);
    finAfterPayload = false;
    payloadStream = 0;
  }

  void skipPayload(const FrameHeader& h) {
    if (h.type != FrameType::Data) return;
    payloadStream = 0;
    payloadLeft = h.length;
    finAfterPayload = false;
  }

  // Refusal reason for a new inbound stream, or nullptr to accept it.
  const char* refusal() const {
    if (goAwaySent) return "going away";
    if (streams.size() >= cfg.maxStreams) return "too many streams";
    if (inboundUnacked >= cfg.maxAckBacklog) return "too many unacknowledged streams";
    return nullptr;
  }

  void onStreamFrame(const FrameHeader& h) {
    const bool isData = h.type == FrameType::Data;
    if (h.streamId == 0) return protocolError(describe(h) + " on the session stream");
    // No stream's window ever exceeds the maximum, so no honest Data frame does.
    if (isData && h.length > std::max(cfg.maxStreamWindow, kInitialWindow))
      return protocolError(describe(h) + " is larger than any window");

    Stream* s = find(h.streamId);
    if (h.has(flag::Syn)) {
      if (s) return protocolError(describe(h) + " opens a stream that is already open");
      if (!isPeerId(h.streamId)) return protocolError(describe(h) + " uses an id of our side");
      if (refusal()) {
        if (isData && h.length > kInitialWindow)
          return protocolError(describe(h) + " exceeds the initial window");
        queueAnswer({FrameType::WindowUpdate, flag::Rst, h.streamId, 0});
        return skipPayload(h);
      }
      s = &streams.try_emplace(h.streamId, false, now).first->second;
      ++inboundUnacked;
      events.push_back(StreamOpened{h.streamId});
    }
    if (!s) return skipPayload(h);  // closed or reset by us; late frames are normal

    // ACK is the signal, but a peer that answers on the stream without it
    // has plainly taken the stream too.
    if (s->outbound && !s->ackedByPeer) {
      s->ackedByPeer = true;
      --outboundUnacked;
    }
    if (s->resetting) {
      // Nobody reads it any more. A peer that reset it too wants none of
      // what we still had queued, and needs no RST from us.
      if (h.has(flag::Rst)) removeStream(h.streamId);
      return skipPayload(h);
    }
    if (h.has(flag::Rst)) {
      events.push_back(StreamReset{h.streamId});
      removeStream(h.streamId);
      return skipPayload(h);
    }
    if (isData) {
      if (s->finReceived && h.length > 0)
        return protocolError(describe(h) + " carries data after the stream's FIN");
      uint32_t credit = s->recv.credit();
      if (!s->recv.onReceived(h.length))
        return protocolError(describe(h) + " exceeds the receive window (" +
                             std::to_string(credit) + " bytes left)");
      payloadStream = h.streamId;
      payloadLeft = h.length;
      finAfterPayload = h.has(flag::Fin);
      if (payloadLeft == 0) dataFrameDone();
      return;
    }
    if (uint64_t{s->sendWindow} + h.length > std::numeric_limits<uint32_t>::max())
      return protocolError(describe(h) + " overflows the send window");
    s->sendWindow += h.length;
    schedule(h.streamId, *s);
    if (h.has(flag::Fin)) peerFinished(h.streamId);
  }

  void onPing(const FrameHeader& h) {
    if (h.streamId != 0) return protocolError(describe(h) + " is not on the session stream");
    if (h.has(flag::Syn)) return queueAnswer({FrameType::Ping, flag::Ack, 0, h.length});
    // An answer to a ping we no longer wait for is harmless: ignore it.
    if (h.has(flag::Ack) && pingInFlight && pingInFlight->first == h.length) {
      rtt = now - pingInFlight->second;
      pingInFlight.reset();
      events.push_back(PingRtt{*rtt});
    }
  }

  void onGoAway(const FrameHeader& h) {
    if (h.streamId != 0) return protocolError(describe(h) + " is not on the session stream");
    goAwayReceived = true;
    events.push_back(GoAwayReceived{h.length});
  }

  void receive(BytesView in) {
    while (!in.empty() && !failure) {
      if (payloadLeft > 0) {
        size_t take = std::min<size_t>(payloadLeft, in.size());
        deliver(in.first(take));
        in = in.subspan(take);
        payloadLeft -= static_cast<uint32_t>(take);
        if (payloadLeft == 0) dataFrameDone();
        continue;
      }
      size_t take = std::min(kHeaderSize - headerFill, in.size());
      std::copy_n(in.begin(), take, header + headerFill);
      headerFill += take;
      in = in.subspan(take);
      if (headerFill < kHeaderSize) break;
      headerFill = 0;
      auto h = decodeHeader({header, kHeaderSize});
      if (!h) return protocolError(h.error().message);
      switch (h->type) {
        case FrameType::Data:
        case FrameType::WindowUpdate: onStreamFrame(*h); break;
        case FrameType::Ping: onPing(*h); break;
        case FrameType::GoAway: onGoAway(*h); break;
      }
    }
  }

  // Appends the next frame stream `id` has due, within `payloadRoom`.
  void frameFor(uint32_t id, Stream& s, OutputBatch& out, size_t payloadRoom) {
    uint16_t flags = (s.synToSend ? flag::Syn : 0) | (s.ackToSend ? flag::Ack : 0);
    size_t sendable = std::min<size_t>({s.send.size(), s.sendWindow, cfg.maxFramePayload, payloadRoom});
    FrameHeader h{FrameType::Data, 0, id, 0};
    if (s.windowDeltaToSend > 0 || (sendable == 0 && !s.finDue())) {
      // Credit, or a SYN/ACK that cannot ride on data yet.
      h.type = FrameType::WindowUpdate;
      h.length = s.windowDeltaToSend;
      s.windowDeltaToSend = 0;
      if (s.finDue()) flags |= flag::Fin;
      sendable = 0;
    } else {
      h.length = static_cast<uint32_t>(sendable);
      if (s.finQueued && sendable == s.send.size()) flags |= flag::Fin;
    }
    h.flags = flags;
    s.synToSend = s.ackToSend = false;
    s.ackHeldUntil.reset();
    out.addHeader(h);
    if (sendable > 0) {
      s.send.popInto(out, sendable);
      s.sendWindow -= static_cast<uint32_t>(sendable);
    }
    if (h.has(flag::Fin)) s.finSent = true;
  }

  size_t gatherOutput(OutputBatch& out, size_t maxBytes) {
    const size_t start = out.size();
    auto fits = [&](size_t extra) {
      size_t used = out.size() - start;
      return used == 0 || used + kHeaderSize + extra <= maxBytes;
    };
    while (!control.empty() && fits(0)) {
      out.addHeader(control.front());
      control.pop_front();
    }
    while (!ready.empty() && fits(1)) {
      uint32_t id = ready.front();
      ready.pop_front();
      Stream* s = find(id);
      if (!s) continue;
      s->scheduled = false;
      if (!s->hasFrameDue()) continue;
      size_t used = out.size() - start;
      size_t room = used == 0 ? std::max<size_t>(maxBytes, kHeaderSize + 1) - kHeaderSize
                              : maxBytes - used - kHeaderSize;
      frameFor(id, *s, out, room);
      if (s->resetting && s->send.empty()) {
        // A frame of its own rather than a flag on the last data, so a
        // receiver that acts on flags before payload still gets the data.
        out.addHeader({FrameType::WindowUpdate, flag::Rst, id, 0});
        removeStream(id);
      } else if (s->finSent && s->finReceived) {
        removeStream(id);
      } else {
        schedule(id, *s);
      }
    }
    dropSentHeldAcks();
    return out.size() - start;
  }

  // Held ACKs that rode on a frame: gone from the front, so that the next
  // deadline is a real one (replies come mostly in the order of requests).
  void dropSentHeldAcks() {
    while (!heldAcks.empty()) {
      const Stream* s = find(heldAcks.front().first);
      if (s && s->ackHeldUntil) break;
      heldAcks.pop_front();
    }
  }
};

Session::Session(Role role, TimePoint now, Config config)
    : impl_(std::make_unique<Impl>(role, now, config)) {
  if (config.pingOnStart) impl_->sendPing(now);
}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

Result<uint32_t> Session::openStream() {
  Impl& m = *impl_;
  if (m.failure) return fail(*m.failure);
  if (m.goAwaySent) return fail(Error(kErrRefused, "yamux session is going away"));
  if (m.goAwayReceived) return fail(Error(kErrRefused, "yamux peer is going away"));
  if (m.streams.size() >= m.cfg.maxStreams)
    return fail(Error(kErrRefused, "yamux session has " + std::to_string(m.streams.size()) +
                                       " streams open, the most it allows"));
  if (m.outboundUnacked >= m.cfg.maxAckBacklog)
    return fail(Error(kErrRefused, "yamux peer has not acknowledged " +
                                       std::to_string(m.outboundUnacked) + " streams"));
  if (m.nextId > std::numeric_limits<uint32_t>::max())
    return fail(Error(kErrRefused, "yamux stream ids exhausted"));
  auto id = static_cast<uint32_t>(m.nextId);
  m.nextId += 2;
  Stream& s = m.streams.try_emplace(id, true, m.now).first->second;
  s.synToSend = true;
  ++m.outboundUnacked;
  m.schedule(id, s);
  return id;
}

Status Session::acknowledge(uint32_t id) {
  Impl& m = *impl_;
  if (m.failure) return fail(*m.failure);
  Stream* s = m.findLive(id);
  if (!s) return fail(unknownStream(id));
  m.acceptSoon(id, *s);
  return {};
}

Result<size_t> Session::write(uint32_t id, BytesView data) {
  Impl& m = *impl_;
  if (m.failure) return fail(*m.failure);
  Stream* s = m.findLive(id);
  if (!s) return fail(unknownStream(id));
  if (s->finQueued) return fail("yamux stream " + std::to_string(id) + " is closed for writing");
  m.accept(id, *s);
  size_t room = m.cfg.sendBufferLimit - std::min(m.cfg.sendBufferLimit, s->send.size());
  size_t n = std::min(room, data.size());
  s->send.push(data.first(n));
  m.schedule(id, *s);
  return n;
}

Status Session::closeWrite(uint32_t id) {
  Impl& m = *impl_;
  if (m.failure) return fail(*m.failure);
  Stream* s = m.findLive(id);
  if (!s) return fail(unknownStream(id));
  m.accept(id, *s);
  s->finQueued = true;
  m.schedule(id, *s);
  return {};
}

Status Session::reset(uint32_t id) {
  Impl& m = *impl_;
  if (m.failure) return fail(*m.failure);
  Stream* s = m.findLive(id);
  if (!s) return fail(unknownStream(id));
  // A stream the peer never heard of needs no RST, nor the data written
  // on it.
  if (s->synToSend) {
    m.removeStream(id);
    return {};
  }
  // What the peer's window already admits is as good as sent (as in other
  // yamux implementations, where writes handed to the session are framed
  // ahead of the RST); the rest waits for credit the peer may never give,
  // and a stream being abandoned must not linger on that, so it is dropped.
  s->send.truncate(std::min<size_t>(s->send.size(), s->sendWindow));
  if (!s->send.empty()) {
    s->resetting = true;
    s->finQueued = false;
    s->windowDeltaToSend = 0;
    m.schedule(id, *s);  // still counts against maxStreams until its RST leaves
    return {};
  }
  // The queue is not capped here: its resets are bounded by the streams
  // open at once.
  m.control.push_back({FrameType::WindowUpdate, flag::Rst, id, 0});
  m.removeStream(id);
  return {};
}

Status Session::consume(uint32_t id, size_t n, TimePoint now) {
  Impl& m = *impl_;
  m.now = now;
  if (m.failure) return fail(*m.failure);
  Stream* s = m.findLive(id);
  if (!s) return {};
  m.acceptSoon(id, *s);
  uint32_t before = s->recv.window();
  uint64_t budgetLeft = m.cfg.windowGrowthBudget - std::min(m.cfg.windowGrowthBudget, m.growthUsed);
  uint32_t maxWindow = std::max(m.cfg.maxStreamWindow, kInitialWindow);
  auto allowance = static_cast<uint32_t>(std::min<uint64_t>(maxWindow - before, budgetLeft));
  auto delta = s->recv.onConsumed(n, now, m.rtt, allowance);
  if (!delta) return fail(delta.error().wrap("yamux stream " + std::to_string(id)));
  m.growthUsed += s->recv.window() - before;
  // Once the peer has finished sending, more credit is of no use to it.
  if (*delta > 0 && !s->finReceived) {
    s->windowDeltaToSend += *delta;
    m.schedule(id, *s);
  }
  return {};
}

std::vector<Event> Session::receive(BytesView in, TimePoint now) {
  Impl& m = *impl_;
  m.now = now;
  if (!m.failure) m.receive(in);
  return std::exchange(m.events, {});
}

std::vector<Event> Session::tick(TimePoint now) {
  Impl& m = *impl_;
  m.now = now;
  if (m.failure) return {};
  m.releaseHeldAcks();
  if (m.pingInFlight && now - m.pingInFlight->second >= m.cfg.pingTimeout) {
    m.fail(Error(kErrKeepalive, "yamux peer did not answer a ping within " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       m.cfg.pingTimeout)
                                                       .count()) +
                                    " ms"),
           std::nullopt);
  } else if (!m.pingInFlight && m.cfg.keepaliveInterval > Duration::zero() &&
             now - m.lastPingAt >= m.cfg.keepaliveInterval) {
    m.sendPing(now);
  }
  return std::exchange(m.events, {});
}

Status Session::ping(TimePoint now) {
  Impl& m = *impl_;
  m.now = now;
  if (m.failure) return fail(*m.failure);
  if (m.pingInFlight) return fail("a yamux ping is already in flight");
  m.sendPing(now);
  return {};
}

void Session::goAway(GoAwayCode code) {
  Impl& m = *impl_;
  if (m.failure || m.goAwaySent) return;
  m.goAwaySent = true;
  m.control.push_back({FrameType::GoAway, 0, 0, static_cast<uint32_t>(code)});
}

Bytes Session::pollOutput(size_t maxBytes) {
  Bytes out;
  appendOutput(out, maxBytes);
  return out;
}

size_t Session::appendOutput(Bytes& out, size_t maxBytes) {
  OutputBatch batch;
  size_t n = impl_->gatherOutput(batch, maxBytes);
  batch.appendTo(out);
  return n;
}

size_t Session::gatherOutput(OutputBatch& out, size_t maxBytes) { return impl_->gatherOutput(out, maxBytes); }

bool Session::hasOutput() const {
  const Impl& m = *impl_;
  if (!m.control.empty()) return true;
  return std::any_of(m.ready.begin(), m.ready.end(), [&](uint32_t id) {
    auto it = m.streams.find(id);
    return it != m.streams.end() && it->second.hasFrameDue();
  });
}

std::optional<Session::TimePoint> Session::nextDeadline() const {
  const Impl& m = *impl_;
  if (m.failure) return std::nullopt;
  std::optional<TimePoint> next;
  if (m.pingInFlight) next = m.pingInFlight->second + m.cfg.pingTimeout;
  else if (m.cfg.keepaliveInterval > Duration::zero()) next = m.lastPingAt + m.cfg.keepaliveInterval;
  if (!m.heldAcks.empty() && (!next || m.heldAcks.front().second < *next)) next = m.heldAcks.front().second;
  return next;
}

bool Session::failed() const { return impl_->failure.has_value(); }
bool Session::goAwaySent() const { return impl_->goAwaySent; }
bool Session::goAwayReceived() const { return impl_->goAwayReceived; }
size_t Session::streamCount() const { return impl_->streams.size(); }
bool Session::hasStream(uint32_t id) const { return impl_->findLive(id) != nullptr; }
std::optional<Session::Duration> Session::rtt() const { return impl_->rtt; }

size_t Session::sendBufferSpace(uint32_t id) const {
  const Stream* s = impl_->findLive(id);
  if (!s || s->finQueued) return 0;
  return impl_->cfg.sendBufferLimit - std::min(impl_->cfg.sendBufferLimit, s->send.size());
}

std::optional<uint32_t> Session::sendWindow(uint32_t id) const {
  const Stream* s = impl_->findLive(id);
  if (!s) return std::nullopt;
  return s->sendWindow;
}

std::optional<uint32_t> Session::receiveWindow(uint32_t id) const {
  const Stream* s = impl_->findLive(id);
  if (!s) return std::nullopt;
  return s->recv.window();
}

}  // namespace p2p::yamux
