// A peer that breaks the protocol ends the session with a GoAway.
#include "session_harness.h"

namespace p2p::yamux::testing {
namespace {

// Each case runs twice, once fed a byte at a time and once in a single piece, so the verdict may
// not depend on how the transport splits frames.
TEST(YamuxProtocolErrors, EndTheSessionWithProtocolErrorGoAway) {
  // Each case runs on a server that has an inbound stream 1 (peer's, open)
  // and an outbound stream 2 (ours, acknowledged), then receives `wire`.
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
  };
  struct Case {
    const char* name;
    Bytes wire;
  };
  // Several rows carry a header with no payload, such as the frame of kInitialWindow + 1 bytes, so
  // the announced length alone has to trigger the error. The parity row uses stream 4 because even
  // ids belong to the server, as its stream 2 shows. The overflow row targets stream 2, where the
  // server already holds send credit, so adding 0xffffffff no longer fits in 32 bits.
  const Case cases[] = {
      {"unknown version", Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"unknown type", Bytes{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"data past the window",
       cat({frameBytes({FrameType::Data, 0, 1, kInitialWindow}, pattern(kInitialWindow, 1)),
            frameBytes({FrameType::Data, 0, 1, 1}, toBytes("x"))})},
      {"one frame larger than the window", frameBytes({FrameType::Data, 0, 1, kInitialWindow + 1})},
      {"frame larger than any window", frameBytes({FrameType::Data, 0, 77, 0xffffffff})},
      {"data on the session stream", frameBytes({FrameType::Data, 0, 0, 1}, toBytes("x"))},
      {"window update on the session stream", frameBytes({FrameType::WindowUpdate, 0, 0, 1})},
      {"SYN for an open stream", frameBytes({FrameType::WindowUpdate, flag::Syn, 1, 0})},
      {"SYN with our parity", frameBytes({FrameType::WindowUpdate, flag::Syn, 4, 0})},
      {"ping off the session stream", frameBytes({FrameType::Ping, flag::Syn, 1, 7})},
      {"go away off the session stream", frameBytes({FrameType::GoAway, 0, 3, 0})},
      {"send window overflow", frameBytes({FrameType::WindowUpdate, 0, 2, 0xffffffff})},
      {"data after FIN", cat({frameBytes({FrameType::Data, flag::Fin, 1, 1}, toBytes("a")),
                              frameBytes({FrameType::Data, 0, 1, 1}, toBytes("b"))})},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      Link link;
      ASSERT_EQ(*link.client.session.openStream(), 1u);
      ASSERT_EQ(*link.server.session.openStream(), 2u);
      // Settles both openings and empties the server's output, so that whatever is polled after
      // the error was caused by `wire`.
      link.pump();
      ASSERT_TRUE(link.server.errors.empty());

      // Events are collected here without going through Peer::handle, so nothing is consumed and
      // no credit is returned. That is what makes one byte after a full window a violation.
      std::vector<Event> events;
      for (size_t pos = 0; pos < c.wire.size(); pos += chunk) {
        auto got = link.server.session.receive(
            BytesView(c.wire).subspan(pos, std::min(chunk, c.wire.size() - pos)), link.now);
        for (auto& e : got) events.push_back(std::move(e));
      }
      ASSERT_FALSE(events.empty()) << c.name;
      // The error has to be the last event. In one-byte mode, bytes can still follow the offending
      // header, and a failed session returns no events for them.
      auto* err = std::get_if<SessionError>(&events.back());
      ASSERT_NE(err, nullptr) << c.name;
      EXPECT_EQ(err->error.id, kErrProtocol) << c.name << ": " << err->error.message;
      EXPECT_TRUE(link.server.session.failed()) << c.name;

      auto frames = parseFrames(link.server.session.pollOutput());
      ASSERT_EQ(frames.size(), 1u) << c.name << ": only the GoAway is left to send";
      EXPECT_EQ(frames[0].header,
                (FrameHeader{FrameType::GoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::ProtocolError)}))
          << c.name;
      EXPECT_FALSE(link.server.session.hasOutput());

      // Dead from now on.
      EXPECT_TRUE(link.server.session.receive(frameBytes({FrameType::Ping, flag::Syn, 0, 1}), link.now).empty());
      EXPECT_FALSE(link.server.session.openStream());
      EXPECT_FALSE(link.server.session.write(2, toBytes("x")));
      EXPECT_FALSE(link.server.session.nextDeadline());
    }
  }
}

TEST(YamuxProtocolErrors, ToleratesWhatOtherImplementationsSend) {
  // Frames a strict reading might refuse but real peers produce.
  Link link;
  ASSERT_EQ(*link.client.session.openStream(), 1u);
  link.pump();
  // Stream 1 was acknowledged during the pump, which makes the ACK row a repeat. The two FIN rows
  // come in sequence on the same stream, and the GoAway is last.
  const Bytes wire[] = {
      frameBytes({FrameType::Ping, flag::Ack, 0, 12345}),             // answer we never asked for
      frameBytes({FrameType::WindowUpdate, flag::Ack, 1, 0}),          // second ACK
      frameBytes({FrameType::WindowUpdate, 0x40, 1, 0}),               // unknown flag
      frameBytes({FrameType::Data, 0, 1, 0}),                          // empty data
      frameBytes({FrameType::WindowUpdate, flag::Fin, 1, 0}),          // FIN on a window update
      frameBytes({FrameType::Data, flag::Fin, 1, 0}),                  // FIN again
      frameBytes({FrameType::GoAway, 0, 0, 7}),                        // code we do not know
  };
  // Going through handle matters for the repeated FIN: it records a failure if StreamClosedByPeer
  // is reported twice for one stream.
  for (const auto& w : wire) link.client.handle(link.client.session.receive(w, link.now), link.now);
  EXPECT_TRUE(link.client.errors.empty());
  EXPECT_EQ(link.client.finished, std::set<uint32_t>{1});
  // The unknown code reaches the application unchanged.
  EXPECT_EQ(link.client.goAways, std::vector<uint32_t>{7});
}

}  // namespace
}  // namespace p2p::yamux::testing
