/*
 * Checks the framing of multistream messages: a varint length, the text, and a newline that the
 * length includes. decodeAll cuts the wire into pieces and drives one MessageDecoder over them, so
 * the tests can show that results do not depend on how the bytes arrive. Other tests cover the
 * limits, the uvarint reader, protocol ID checks, the nested protocol list and the quoting of text
 * for errors.
 */
#include "p2p/multistream/message_codec.h"

#include <gtest/gtest.h>

namespace p2p::multistream {
namespace {

std::string hex(const Bytes& b) { return toHex(b); }

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one.
Bytes fromHexOrDie(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(fromHex(h, out)) << h;
  return out;
}

// Feeds `wire` in pieces of `chunk` bytes; returns the messages and the
// error, if any.
struct Decoded {
  std::vector<std::string> messages;
  std::optional<Error> error;
};
// Stops at the first error but keeps the messages read before it. A message left incomplete at the
// end of the wire is not reported as an error.
Decoded decodeAll(BytesView wire, size_t chunk, size_t maxLength = kMaxMessageLength) {
  MessageDecoder decoder(maxLength);
  Decoded out;
  for (size_t pos = 0; pos < wire.size(); pos += chunk) {
    BytesView piece = wire.subspan(pos, std::min(chunk, wire.size() - pos));
    // One piece may hold several messages. next advances piece past what it consumed, which is
    // what ends this loop.
    while (!piece.empty()) {
      auto r = decoder.next(piece);
      if (!r) {
        out.error = r.error();
        return out;
      }
      // A result without a message means the decoder needs more bytes; the second dereference
      // reaches the text.
      if (*r) out.messages.push_back(**r);
    }
  }
  return out;
}

TEST(MultistreamCodec, EncodesKnownMessages) {
  // The length 03 counts n, a and the newline.
  EXPECT_EQ(hex(encodeMessage("na")), "036e610a");
  EXPECT_EQ(hex(encodeMessage(kProtocolId)), "132f6d756c746973747265616d2f312e302e300a");
  // 127 bytes of text plus the newline need a two-byte length.
  Bytes long128 = encodeMessage(std::string(127, 'a'));
  EXPECT_EQ(hex(Bytes(long128.begin(), long128.begin() + 2)), "8001");
  // Two length bytes, 127 of text and the newline.
  EXPECT_EQ(long128.size(), 130u);
}

TEST(MultistreamCodec, DecodesSameMessagesWhateverTheChunking) {
  // The empty text is a real message, 01 0a, and must come back as one. The 1023 y's plus their
  // newline fill the default limit of 1024 exactly.
  std::vector<std::string> texts = {kProtocolId.data(), "/yamux/1.0.0", "na", "",
                                    std::string(127, 'x'), std::string(1023, 'y'),
                                    "/ünïcödé/1"};
  Bytes wire;
  for (const auto& t : texts) appendMessage(wire, t);
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, wire.size()}) {
    Decoded d = decodeAll(wire, chunk);
    ASSERT_FALSE(d.error) << "chunk " << chunk << ": " << d.error->message;
    EXPECT_EQ(d.messages, texts) << "chunk " << chunk;
  }
}

TEST(MultistreamCodec, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string wireHex;
    std::string_view errorId;
  };
  // 81 08 is 1 + 8 * 128 = 1025. A zero length is malformed since even an empty text has its
  // newline. The UTF-8 rows have a valid length and newline, so only the text check can refuse
  // them.
  const Case cases[] = {
      {"length 1025 is over the limit", "8108" + std::string(1025 * 2, '0'), kErrTooLong},
      {"length field of three bytes", "808001", kErrTooLong},
      {"padded length", "8300616263", kErrMalformed},
      {"zero length", "00", kErrMalformed},
      {"no trailing newline", "03616263", kErrMalformed},
      {"newline not last", "030a6162", kErrMalformed},
      {"invalid UTF-8", "03ff610a", kErrMalformed},
      {"overlong UTF-8 slash", "03c0af0a", kErrMalformed},
      {"UTF-8 surrogate", "04eda0800a", kErrMalformed},
      {"UTF-8 sequence cut by the newline", "03e2820a", kErrMalformed},
  };
  for (const auto& c : cases) {
    Bytes wire = fromHexOrDie(c.wireHex);
    // Byte by byte and all at once must give the same error.
    for (size_t chunk : {size_t{1}, wire.size()}) {
      Decoded d = decodeAll(wire, chunk);
      ASSERT_TRUE(d.error.has_value()) << c.name;
      EXPECT_EQ(d.error->id, c.errorId) << c.name << ": " << d.error->message;
      EXPECT_TRUE(d.messages.empty()) << c.name;
    }
  }
}

TEST(MultistreamCodec, RefusesOversizeLengthBeforeItsPayloadArrives) {
  // Only the length field: the refusal must not wait for 1025 bytes.
  Bytes wire = fromHexOrDie("8108");
  MessageDecoder decoder;
  BytesView in = wire;
  auto r = decoder.next(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().id, kErrTooLong);
  // A failed decoder stays failed.
  Bytes more = encodeMessage("na");
  BytesView next = more;
  // The new message is valid by itself, so the refusal comes from the remembered failure.
  EXPECT_FALSE(decoder.next(next));
}

TEST(MultistreamCodec, LargerLimitAcceptsLongerMessages) {
  Bytes wire = encodeMessage(std::string(5000, 'z'));
  // The payload is 5001 bytes with its newline: over the default limit, but within the 8192 passed
  // next.
  EXPECT_TRUE(decodeAll(wire, 1).error);
  Decoded d = decodeAll(wire, 1, 8192);
  ASSERT_FALSE(d.error);
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].size(), 5000u);
}

TEST(MultistreamCodec, ReadsUvarints) {
  struct Case {
    std::string hex;
    UvarintStatus status;
    uint64_t value;
    size_t used;
  };
  // NeedMore is not an error, as further bytes may complete the value; NotMinimal and TooLong are
  // final. For ac 02 ff, used is 2, so the trailing byte is not counted.
  const Case cases[] = {
      {"00", UvarintStatus::Ok, 0, 1},
      {"7f", UvarintStatus::Ok, 127, 1},
      {"8001", UvarintStatus::Ok, 128, 2},
      {"ac02ff", UvarintStatus::Ok, 300, 2},
      {"ffffffffffffffff7f", UvarintStatus::Ok, (uint64_t{1} << 63) - 1, 9},
      {"", UvarintStatus::NeedMore, 0, 0},
      {"80", UvarintStatus::NeedMore, 0, 0},
      {"8000", UvarintStatus::NotMinimal, 0, 0},
      {"ff8000", UvarintStatus::NotMinimal, 0, 0},
      {"ffffffffffffffffff", UvarintStatus::TooLong, 0, 0},
      {"ffffffffffffffffff01", UvarintStatus::TooLong, 0, 0},
  };
  for (const auto& c : cases) {
    Bytes in = fromHexOrDie(c.hex);
    UvarintRead r = readUvarint(in);
    EXPECT_EQ(r.status, c.status) << c.hex;
    // Value and used are compared for complete reads alone.
    if (c.status == UvarintStatus::Ok) {
      EXPECT_EQ(r.value, c.value) << c.hex;
      EXPECT_EQ(r.used, c.used) << c.hex;
      Bytes again;
      appendUvarint(again, c.value);
      // Two hex digits per byte, so this cuts the input down to the part that was read: "ac02ff"
      // becomes "ac02".
      EXPECT_EQ(hex(again), c.hex.substr(0, c.used * 2)) << c.hex;
    }
  }
}

TEST(MultistreamCodec, ChecksProtocolIds) {
  EXPECT_TRUE(checkProtocolId("/ipfs/id/1.0.0"));
  // With the newline this makes 1024 bytes, the largest message under the default limit.
  EXPECT_TRUE(checkProtocolId(std::string(1023, 'p')));
  const std::pair<std::string, std::string_view> bad[] = {
      {"", kErrMalformed},
      {"/a\n/b", kErrMalformed},
      {"/\xff", kErrMalformed},
      {std::string(1024, 'p'), kErrTooLong},
  };
  for (const auto& [id, errorId] : bad) {
    auto r = checkProtocolId(id);
    ASSERT_FALSE(r) << quoteForError(id);
    EXPECT_EQ(r.error().id, errorId) << quoteForError(id);
  }
}

TEST(MultistreamCodec, ProtocolListMatchesTheCommonLayout) {
  // go-multistream and js-libp2p write: <len>(<len>id\n)*\n
  Bytes answer = encodeProtocolListAnswer({"/a", "/bc"});
  // The outer length 0a covers both nested messages and the closing newline: 4 + 5 + 1 = 10.
  EXPECT_EQ(hex(answer), "0a" "032f610a" "042f62630a" "0a");
  Decoded d = decodeAll(answer, 1);
  ASSERT_FALSE(d.error);
  ASSERT_EQ(d.messages.size(), 1u);
  // The decoder has already removed the outer newline, so what remains is just the nested
  // messages.
  auto list = decodeProtocolList(d.messages[0]);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"/a", "/bc"}));

  EXPECT_EQ(hex(encodeProtocolListAnswer({})), "010a");
  auto empty = decodeProtocolList("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // An entry cut short, and an entry that is not a message.
  EXPECT_FALSE(decodeProtocolList(asText(fromHexOrDie("032f61"))));
  // The length matches the two bytes, but the last one is not a newline.
  EXPECT_FALSE(decodeProtocolList(asText(fromHexOrDie("022f61"))));
}

TEST(MultistreamCodec, QuotesPeerTextSafely) {
  EXPECT_EQ(quoteForError("/a\n\"b"), "\"/a\\x0a\\x22b\"");
  // The text is cut after 64 characters, and the dots stand outside the closing quote so they
  // cannot be taken for content.
  EXPECT_EQ(quoteForError(std::string(100, 'q')), "\"" + std::string(64, 'q') + "\"...");
}

}  // namespace
}  // namespace p2p::multistream
