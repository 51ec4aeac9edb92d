/*
 * Runs the dialer and listener negotiators against each other in memory and against hand-built
 * messages. negotiate queues each side's output in an outbox and moves it across in pieces, so the
 * result can be compared for different chunk sizes. A negotiator returns a Step with bytes to
 * send, the outcome so far and any leftover bytes that belong to the application. Later tests feed
 * a single role directly to check lazy mode, listing, the refusal bound, bad messages and
 * behaviour after the end.
 */
#include <gtest/gtest.h>

#include "p2p/multistream/dialer.h"
#include "p2p/multistream/listener.h"

namespace p2p::multistream {
namespace {

// One side of a channel in memory: its negotiator, the bytes it still has
// to deliver to the peer, and what its application received.
template <class Role>
struct Side {
  Role role;
  Bytes outbox;
  // Starts as NeedMore, so the side counts as unfinished until a step says otherwise.
  Outcome outcome = NeedMore{};
  Bytes appReceived;  // leftover plus everything after it

  // Output and leftover accumulate over steps, while the outcome is replaced by the newest one.
  void take(Step step) {
    append(outbox, step.output);
    outcome = step.outcome;
    append(appReceived, step.leftover);
  }
  bool finished() const { return !std::holds_alternative<NeedMore>(outcome); }
  // Delivers bytes from the peer: to the negotiator until it finishes, to
  // the application after.
  void receive(BytesView bytes) {
    // Once selected, the bytes are no longer negotiation and skip the role. After a failure they
    // are dropped.
    if (std::holds_alternative<Selected>(outcome)) {
      append(appReceived, bytes);
    } else if (!std::holds_alternative<Failed>(outcome)) {
      take(role.feed(bytes));
    }
  }
};

// Moves bytes both ways `chunk` at a time until nothing is left to move.
// `dialerAppData` is sent by the dialer's application as soon as it may
// (straight away in lazy mode); `listenerAppData` once the listener agreed.
struct Negotiated {
  Outcome dialer, listener;
  Bytes dialerGot, listenerGot;
};
// Takes both roles by value and moves them into their sides, so each call needs fresh ones.
Negotiated negotiate(Dialer dialer, Listener listener, size_t chunk, BytesView dialerAppData = {},
              BytesView listenerAppData = {}) {
  Side<Dialer> d{std::move(dialer), {}, NeedMore{}, {}};
  Side<Listener> l{std::move(listener), {}, NeedMore{}, {}};
  // Must come before the lazy data below, so that the header and proposal stand ahead of it in the
  // outbox.
  d.take(d.role.start());
  // In lazy mode the dialer's data follows its proposal without waiting for an answer.
  bool lazy = d.role.mayWriteBeforeSelected();
  bool dialerDataSent = false, listenerDataSent = false;
  if (lazy) {
    append(d.outbox, dialerAppData);
    dialerDataSent = true;
  }
  l.take(l.role.start());
  // The bound turns an exchange that never settles into a failed expectation instead of a hang.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    if (!dialerDataSent && std::holds_alternative<Selected>(d.outcome)) {
      append(d.outbox, dialerAppData);
      dialerDataSent = true;
    }
    // Appended behind the listener's own reply, which may still be partly undelivered, so a piece
    // can hold the end of the reply and the start of this data.
    if (!listenerDataSent && std::holds_alternative<Selected>(l.outcome)) {
      append(l.outbox, listenerAppData);
      listenerDataSent = true;
    }
    // Checked after the application data is queued; checked earlier, the loop could end with that
    // data still unsent.
    if (d.outbox.empty() && l.outbox.empty()) break;
    auto move = [chunk](Bytes& from, auto& to) {
      size_t n = std::min(chunk, from.size());
      if (n == 0) return;
      // Copied out before the erase, which would otherwise invalidate the bytes being delivered.
      Bytes piece(from.begin(), from.begin() + n);
      from.erase(from.begin(), from.begin() + n);
      to.receive(piece);
    };
    move(d.outbox, l);
    // The listener has just handled its piece, so its answer can travel back in the same round.
    move(l.outbox, d);
  }
  return {d.outcome, l.outcome, d.appReceived, l.appReceived};
}

Dialer dialerFor(std::vector<std::string> protocols, Dialer::Mode mode = Dialer::Mode::Negotiate) {
  auto d = Dialer::create(std::move(protocols), mode);
  // A failed create is recorded here, before value() is called on the result; callers pass lists
  // they expect to be accepted.
  EXPECT_TRUE(d);
  return std::move(d).value();
}
Listener listenerFor(std::vector<std::string> supported) {
  auto l = Listener::create(std::move(supported));
  EXPECT_TRUE(l);
  return std::move(l).value();
}

// The placeholder differs from the protocols the tests expect, so a missing selection shows up as
// a readable mismatch.
std::string selectedOf(const Outcome& o) {
  auto* s = std::get_if<Selected>(&o);
  return s ? s->protocol : "<not selected>";
}
// The pointer refers into the outcome passed in, so that outcome must outlive its use. Null means
// the outcome is not a failure.
const Error* errorOf(const Outcome& o) {
  auto* f = std::get_if<Failed>(&o);
  return f ? &f->error : nullptr;
}

// The last size exceeds what these exchanges queue, so an outbox is delivered whole in one piece.
constexpr size_t kChunks[] = {1, 2, 5, 1 << 20};

TEST(MultistreamNegotiation, AgreesOnTheFirstProtocolBothSupport) {
  struct Case {
    const char* name;
    std::vector<std::string> proposed, supported;
    std::string agreed;
  };
  // The dialer's order decides: in the first row the listener names /tls/1.0.0 first, yet /noise
  // wins because it was proposed first.
  const Case cases[] = {
      {"first choice", {"/noise", "/tls/1.0.0"}, {"/tls/1.0.0", "/noise"}, "/noise"},
      {"after one na", {"/tls/1.0.0", "/noise"}, {"/noise"}, "/noise"},
      {"after several na", {"/a", "/b", "/c", "/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : kChunks) {
      Negotiated r = negotiate(dialerFor(c.proposed), listenerFor(c.supported), chunk);
      EXPECT_EQ(selectedOf(r.dialer), c.agreed) << c.name << ", chunk " << chunk;
      EXPECT_EQ(selectedOf(r.listener), c.agreed) << c.name << ", chunk " << chunk;
      // No application data was sent, so anything here would be negotiation bytes leaking through.
      EXPECT_TRUE(r.dialerGot.empty() && r.listenerGot.empty()) << c.name;
    }
  }
}

TEST(MultistreamNegotiation, FailsNamingEveryProtocolTried) {
  for (size_t chunk : kChunks) {
    Negotiated r = negotiate(dialerFor({"/tls/1.0.0", "/noise"}), listenerFor({"/plaintext/2.0.0"}), chunk);
    const Error* e = errorOf(r.dialer);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, kErrNotSupported);
    // The names must appear together in the order they were proposed.
    EXPECT_NE(e->message.find("/tls/1.0.0, /noise"), std::string::npos) << e->message;
    // The listener answered both and waits for a next proposal that never comes.
    EXPECT_TRUE(std::holds_alternative<NeedMore>(r.listener));
  }
}

TEST(MultistreamNegotiation, HandsApplicationDataOnWithoutLoss) {
  const Bytes request = toBytes("GET /hello");
  const Bytes reply = toBytes("hello yourself, in several words");
  for (auto mode : {Dialer::Mode::Negotiate, Dialer::Mode::Lazy}) {
    // Chunk size changes the route the data takes. In lazy mode with the largest chunk, the
    // request arrives with the proposal and comes out as leftover; byte by byte, it arrives after
    // selection and bypasses the role.
    for (size_t chunk : kChunks) {
      Negotiated r = negotiate(dialerFor({"/echo/1.0.0"}, mode), listenerFor({"/echo/1.0.0"}), chunk,
                        request, reply);
      ASSERT_EQ(selectedOf(r.dialer), "/echo/1.0.0");
      ASSERT_EQ(selectedOf(r.listener), "/echo/1.0.0");
      EXPECT_EQ(r.listenerGot, request) << "chunk " << chunk;
      EXPECT_EQ(r.dialerGot, reply) << "chunk " << chunk;
    }
  }
}

TEST(MultistreamNegotiation, LazyDialerSendsEverythingInItsFirstWrite) {
  Dialer d = dialerFor({"/echo/1.0.0"}, Dialer::Mode::Lazy);
  // Early data passed to start is placed after the header and proposal in the same output.
  Step first = d.start(toBytes("ping"));
  EXPECT_TRUE(d.mayWriteBeforeSelected());
  Bytes expected = encodeMessage(kProtocolId);
  append(expected, encodeMessage("/echo/1.0.0"));
  append(expected, asBytes("ping"));
  EXPECT_EQ(first.output, expected);

  // Header, echo and reply data in one read: selected, data is leftover.
  Bytes answer = encodeMessage(kProtocolId);
  append(answer, encodeMessage("/echo/1.0.0"));
  append(answer, asBytes("pong"));
  Step got = d.feed(answer);
  EXPECT_EQ(selectedOf(got.outcome), "/echo/1.0.0");
  EXPECT_EQ(got.leftover, toBytes("pong"));

  // A refusal fails at once: there is no second choice.
  Dialer refused = dialerFor({"/echo/1.0.0"}, Dialer::Mode::Lazy);
  // The proposal has to be out before a refusal can answer it.
  refused.start();
  Bytes na = encodeMessage(kProtocolId);
  append(na, encodeMessage(kNotAvailable));
  Step refusal = refused.feed(na);
  const Error* e = errorOf(refusal.outcome);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, kErrNotSupported);

  // Data sent ahead is meant for one protocol, so lazy mode refuses a list of two.
  EXPECT_FALSE(Dialer::create({"/a", "/b"}, Dialer::Mode::Lazy));
}

TEST(MultistreamNegotiation, NonLazyDialerDoesNotSendEarlyData) {
  Dialer d = dialerFor({"/a"});
  // The early data is left out of the output because the listener has not agreed yet; the caller
  // has to send it after selection.
  Step first = d.start(toBytes("too soon"));
  EXPECT_FALSE(d.mayWriteBeforeSelected());
  Bytes expected = encodeMessage(kProtocolId);
  append(expected, encodeMessage("/a"));
  EXPECT_EQ(first.output, expected);
}

TEST(MultistreamNegotiation, ListenerAnswersLsWithItsProtocols) {
  Listener l = listenerFor({"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"});
  Bytes in = encodeMessage(kProtocolId);
  append(in, encodeMessage(kList));
  // No start call was made: feed itself produces the listener's header, which is why it comes
  // first in the output below.
  Step step = l.feed(in);
  EXPECT_TRUE(step.needMore());

  // A listing is one message that grows with the number of protocols, so the decoder gets a larger
  // limit than the default.
  MessageDecoder decoder(64 * 1024);
  BytesView out = step.output;
  auto header = decoder.next(out);
  // Two checks: decoding did not fail, and a complete message is there.
  ASSERT_TRUE(header && *header);
  EXPECT_EQ(**header, kProtocolId);
  auto listed = decoder.next(out);
  ASSERT_TRUE(listed && *listed);
  auto protocols = decodeProtocolList(**listed);
  ASSERT_TRUE(protocols);
  EXPECT_EQ(*protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}));
  // The header and the listing are the whole output.
  EXPECT_TRUE(out.empty());

  // Negotiation goes on after the listing.
  Step next = l.feed(encodeMessage("/ipfs/ping/1.0.0"));
  EXPECT_EQ(selectedOf(next.outcome), "/ipfs/ping/1.0.0");
  EXPECT_EQ(next.output, encodeMessage("/ipfs/ping/1.0.0"));
}

TEST(MultistreamNegotiation, ListenerBoundsRefusedProposals) {
  auto l = Listener::create({"/real"}, 4);
  ASSERT_TRUE(l);
  Bytes in = encodeMessage(kProtocolId);
  // Sends /guess/0, ls, /guess/2, ls. Listings count towards the bound of 4 as well; if they did
  // not, /guess/5 would be just the third refusal and would still be answered.
  for (int i = 0; i < 4; ++i) appendMessage(in, i % 2 ? "ls" : "/guess/" + std::to_string(i));
  Step step = l->feed(in);
  EXPECT_TRUE(step.needMore()) << "four refusals are within the bound";
  Step over = l->feed(encodeMessage("/guess/5"));
  const Error* e = errorOf(over.outcome);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, kErrProtocol);
  EXPECT_TRUE(over.output.empty()) << "no answer to the proposal over the bound";
  // Even a supported protocol is refused once failed.
  EXPECT_TRUE(l->feed(encodeMessage("/real")).failed());
}

TEST(MultistreamNegotiation, FailsOnBadPeerMessages) {
  const Bytes header = encodeMessage(kProtocolId);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
  };
  struct Case {
    const char* name;
    Bytes wire;
    std::string_view errorId;
  };
  // 1024 letters plus the newline make 1025, one over the limit. The raw byte rows are written by
  // hand because encodeMessage adds a correct length and newline.
  const Case toListener[] = {
      {"wrong header", encodeMessage("/multistream/2.0.0"), kErrProtocol},
      {"proposal before header", encodeMessage("/a"), kErrProtocol},
      {"oversize proposal", cat({header, encodeMessage(std::string(1024, 'a'))}), kErrTooLong},
      {"proposal without newline", cat({header, Bytes{3, '/', 'a', 'b'}}), kErrMalformed},
      {"padded length", cat({header, Bytes{0x83, 0x00, '/', 'a', '\n'}}), kErrMalformed},
  };
  // The dialer proposes /a, so an echo of /b is a protocol error even though the message is well
  // formed.
  const Case toDialer[] = {
      {"wrong header", encodeMessage("/multistream/2.0.0"), kErrProtocol},
      {"answer before header", encodeMessage("/a"), kErrProtocol},
      {"echo of another protocol", cat({header, encodeMessage("/b")}), kErrProtocol},
      {"oversize answer", cat({header, encodeMessage(std::string(2000, 'a'))}), kErrTooLong},
      {"answer without newline", cat({header, Bytes{3, 'n', 'a', 'x'}}), kErrMalformed},
  };
  for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
    auto feedAll = [chunk](auto& role, const Bytes& wire) {
      Step last;
      // Stops at the first failure so that last keeps the step that reported it.
      for (size_t pos = 0; pos < wire.size() && !last.failed(); pos += chunk)
        last = role.feed(BytesView(wire).subspan(pos, std::min(chunk, wire.size() - pos)));
      return last;
    };
    for (const auto& c : toListener) {
      Listener l = listenerFor({"/a"});
      Step last = feedAll(l, c.wire);
      const Error* e = errorOf(last.outcome);
      ASSERT_NE(e, nullptr) << "listener, " << c.name;
      EXPECT_EQ(e->id, c.errorId) << "listener, " << c.name << ": " << e->message;
    }
    for (const auto& c : toDialer) {
      Dialer d = dialerFor({"/a"});
      // Puts the dialer's header and proposal out first, so the wire bytes are read as answers to
      // them.
      d.start();
      Step last = feedAll(d, c.wire);
      const Error* e = errorOf(last.outcome);
      ASSERT_NE(e, nullptr) << "dialer, " << c.name;
      EXPECT_EQ(e->id, c.errorId) << "dialer, " << c.name << ": " << e->message;
    }
  }
}

TEST(MultistreamNegotiation, FinishedRolesKeepTheirOutcome) {
  Listener l = listenerFor({"/a"});
  Bytes in = encodeMessage(kProtocolId);
  append(in, encodeMessage("/a"));
  ASSERT_TRUE(l.feed(in).selected());
  // After selection, feed returns the bytes as leftover and has nothing more to send.
  Step again = l.feed(toBytes("app"));
  EXPECT_EQ(selectedOf(again.outcome), "/a");
  EXPECT_TRUE(again.output.empty());
  EXPECT_EQ(again.leftover, toBytes("app"));

  Dialer d = dialerFor({"/a"});
  Step fed = d.feed(encodeMessage("/nope"));  // feed before start starts it
  // The header and proposal still go out in the step that fails: /nope arrives where the peer's
  // header is expected.
  EXPECT_FALSE(fed.output.empty());
  EXPECT_TRUE(fed.failed());
  Step later = d.feed(in);
  EXPECT_TRUE(later.failed());
  // Unlike a selected role, a failed one does not hand bytes back.
  EXPECT_TRUE(later.output.empty() && later.leftover.empty());
}

TEST(MultistreamNegotiation, RolesRefuseUnusableProtocolIds) {
  // A dialer needs at least one protocol to propose.
  EXPECT_FALSE(Dialer::create({}));
  // One bad ID is enough to refuse the list, even behind a usable one.
  EXPECT_FALSE(Dialer::create({"/ok", "bad\nid"}));
  EXPECT_FALSE(Listener::create({"/ok", ""}));
  // The newline would bring this ID to 1025 bytes, over the message limit.
  EXPECT_FALSE(Listener::create({std::string(1024, 'x')}));
}

}  // namespace
}  // namespace p2p::multistream
