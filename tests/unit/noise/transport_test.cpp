// Transport messages after the handshake: framing, splitting of large
// writes, delivery in arbitrary pieces, and rejection of anything altered.
#include <gtest/gtest.h>

#include <numeric>

#include "p2p/security/noise/frame_reader.h"
#include "p2p/security/noise/transport.h"

using namespace p2p;
using namespace p2p::noise;

namespace {

Key32 fixedKey(uint8_t seed) {
  Key32 k;
  std::iota(k.begin(), k.end(), seed);
  return k;
}

// An encryptor and the decryptor that shares its key, as the two ends of
// one direction of a session.
struct Pipe {
  NoiseEncryptor enc{*CipherState::withKey(fixedKey(1))};
  NoiseDecryptor dec{*CipherState::withKey(fixedKey(1))};
};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + (i >> 8));
  return b;
}

// Frame lengths found by walking the prefixes of a stream of messages.
std::vector<size_t> frameLengths(const Bytes& wire) {
  std::vector<size_t> lens;
  size_t at = 0;
  while (at + 2 <= wire.size()) {
    size_t len = size_t(wire[at]) << 8 | wire[at + 1];
    lens.push_back(len);
    at += 2 + len;
  }
  EXPECT_EQ(at, wire.size()) << "stream ends inside a frame";
  return lens;
}

}  // namespace

TEST(NoiseFrameReader, ReassemblesMessagesWhateverThePieces) {
  // Three messages, one of them empty, cut into pieces of various sizes.
  const Bytes wire = {0, 3, 'a', 'b', 'c', 0, 0, 0, 1, 'z'};
  const std::vector<std::string> expected = {"abc", "", "z"};
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(4), wire.size()}) {
    FrameReader reader;
    std::vector<std::string> got;
    for (size_t at = 0; at < wire.size(); at += piece) {
      BytesView in = BytesView(wire).subspan(at, std::min(piece, wire.size() - at));
      while (auto m = reader.next(in)) got.emplace_back(asText(*m));
      EXPECT_TRUE(in.empty());
    }
    EXPECT_EQ(got, expected) << "pieces of " << piece;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(NoiseFrameReader, HoldsNoMoreThanOneMessage) {
  // A maximal message announced, then a flood of bytes: the reader takes
  // exactly one message and leaves the rest in the input.
  Bytes wire = {0xff, 0xff};
  wire.resize(2 + kMaxMessage + 1000, 0x5a);
  FrameReader reader;
  BytesView in = BytesView(wire).first(100);
  EXPECT_FALSE(reader.next(in));
  EXPECT_EQ(reader.buffered(), 100u);
  in = BytesView(wire).subspan(100);
  auto m = reader.next(in);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), kMaxMessage);
  EXPECT_EQ(in.size(), 1000u);
  EXPECT_LE(reader.buffered(), kLengthPrefix + kMaxMessage);
}

TEST(NoiseTransport, SplitsLargeWritesIntoMaximalMessages) {
  struct Case {
    size_t plaintext;
    std::vector<size_t> frames;  // expected noise message lengths
  };
  const Case cases[] = {
      {0, {}},
      {1, {17}},
      {kMaxPlaintext, {kMaxMessage}},
      {kMaxPlaintext + 1, {kMaxMessage, 17}},
      {3 * kMaxPlaintext + 5, {kMaxMessage, kMaxMessage, kMaxMessage, 21}},
  };
  for (const auto& c : cases) {
    Pipe p;
    const Bytes plain = pattern(c.plaintext);
    auto wire = p.enc.encrypt(plain);
    ASSERT_TRUE(wire);
    EXPECT_EQ(frameLengths(*wire), c.frames) << c.plaintext << " bytes";
    EXPECT_EQ(p.enc.messagesSent(), c.frames.size());
    auto back = p.dec.decrypt(*wire);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
}

TEST(NoiseTransport, DeliversInAnyPieces) {
  const Bytes plain = pattern(2 * kMaxPlaintext + 777);
  for (size_t piece : {size_t(1), size_t(7), size_t(65537), size_t(100000)}) {
    Pipe p;
    Bytes wire;
    // Several writes of different sizes in one stream.
    ASSERT_TRUE(p.enc.encrypt(BytesView(plain).first(10), wire));
    ASSERT_TRUE(p.enc.encrypt(BytesView(plain).subspan(10), wire));
    Bytes got;
    for (size_t at = 0; at < wire.size(); at += piece) {
      ASSERT_TRUE(p.dec.decrypt(BytesView(wire).subspan(at, std::min(piece, wire.size() - at)), got));
      EXPECT_LE(p.dec.buffered(), kLengthPrefix + kMaxMessage);
    }
    EXPECT_EQ(got, plain) << "pieces of " << piece;
    EXPECT_EQ(p.dec.buffered(), 0u);
  }
}

TEST(NoiseTransport, RejectsAlteredStreams) {
  // Two messages; each alteration hits the second, so the first must still
  // come out and nothing after the fault may.
  struct Case {
    const char* name;
    void (*alter)(Bytes& wire, size_t second);
  };
  const Case cases[] = {
      {"flipped ciphertext bit", [](Bytes& w, size_t s) { w[s + 2] ^= 0x01; }},
      {"flipped tag bit", [](Bytes& w, size_t) { w.back() ^= 0x80; }},
      {"shortened length", [](Bytes& w, size_t s) { w[s + 1] -= 1; }},
      {"shorter than a tag", [](Bytes& w, size_t s) {
         w.resize(s);
         w.insert(w.end(), {0, 15});
         w.resize(w.size() + 15, 0);
       }},
      {"empty message", [](Bytes& w, size_t s) {
         w.resize(s);
         w.insert(w.end(), {0, 0});
       }},
      {"first message replayed", [](Bytes& w, size_t s) {
         Bytes first(w.begin(), w.begin() + s);
         w.resize(s);
         append(w, first);
       }},
  };
  for (const auto& c : cases) {
    Pipe p;
    Bytes wire;
    ASSERT_TRUE(p.enc.encrypt(toBytes("first"), wire));
    const size_t second = wire.size();
    ASSERT_TRUE(p.enc.encrypt(toBytes("second message"), wire));
    c.alter(wire, second);
    Bytes got;
    auto s = p.dec.decrypt(wire, got);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().id, "noise.auth") << c.name;
    EXPECT_EQ(asText(got), "first") << c.name;
    // The stream is dead: even a valid message is refused afterwards.
    Pipe fresh;
    auto later = fresh.enc.encrypt(toBytes("x"));
    ASSERT_TRUE(later);
    EXPECT_FALSE(p.dec.decrypt(*later)) << c.name;
  }
}

TEST(NoiseTransport, WrongKeyFailsAuthentication) {
  NoiseEncryptor enc{*CipherState::withKey(fixedKey(1))};
  NoiseDecryptor dec{*CipherState::withKey(fixedKey(2))};
  auto wire = enc.encrypt(toBytes("hello"));
  ASSERT_TRUE(wire);
  EXPECT_FALSE(dec.decrypt(*wire));
}

TEST(NoiseTransport, StopsBeforeTheReservedNonce) {
  auto sender = *CipherState::withKey(fixedKey(1));
  auto receiver = *CipherState::withKey(fixedKey(1));
  sender.setNonce(CipherState::kMaxNonce - 1);
  receiver.setNonce(CipherState::kMaxNonce - 1);
  NoiseEncryptor enc{std::move(sender)};
  NoiseDecryptor dec{std::move(receiver)};

  auto last = enc.encrypt(toBytes("last"));
  ASSERT_TRUE(last);
  auto got = dec.decrypt(*last);
  ASSERT_TRUE(got);
  EXPECT_EQ(asText(*got), "last");

  Bytes out = toBytes("kept");
  auto refused = enc.encrypt(toBytes("one too many"), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().id, "noise.nonce");
  EXPECT_EQ(asText(out), "kept");
  EXPECT_FALSE(enc.encrypt(toBytes("again")));

  // A receiver at the limit refuses too, whatever arrives.
  auto spare = *CipherState::withKey(fixedKey(1));
  spare.setNonce(CipherState::kMaxNonce - 1);
  NoiseEncryptor other{std::move(spare)};
  EXPECT_FALSE(dec.decrypt(*other.encrypt(toBytes("x"))));
}

TEST(NoiseTransport, WriteSplitAcrossTheLimitLeavesNoPartialOutput) {
  auto sender = *CipherState::withKey(fixedKey(1));
  sender.setNonce(CipherState::kMaxNonce - 1);
  NoiseEncryptor enc{std::move(sender)};
  Bytes out;
  EXPECT_FALSE(enc.encrypt(pattern(kMaxPlaintext + 1), out));  // needs two nonces, has one
  EXPECT_TRUE(out.empty());
}

TEST(NoiseTransport, GatheredWritesMakeTheSameMessagesAsJoinedOnes) {
  // Part layouts that put message boundaries inside parts, between them,
  // and across many small ones; empty parts carry nothing.
  const std::vector<std::vector<size_t>> layouts = {
      {12, kMaxPlaintext},
      {0, 5, 0},
      {kMaxPlaintext - 1, 1, 1},
      {12, 65536, 12, 65536, 12, 3000},
      std::vector<size_t>(700, 12),
  };
  for (const auto& layout : layouts) {
    size_t total = 0;
    for (size_t n : layout) total += n;
    const Bytes plain = pattern(total);
    std::vector<BytesView> parts;
    size_t at = 0;
    for (size_t n : layout) parts.push_back(BytesView(plain).subspan(at, n)), at += n;
    Pipe joined, gathered;
    auto want = joined.enc.encrypt(plain);
    ASSERT_TRUE(want);
    Bytes got(NoiseEncryptor::sealedSize(total));
    ASSERT_TRUE(gathered.enc.encryptGathered(parts, total, got.data()));
    EXPECT_EQ(got, *want) << layout.size() << " parts, " << total << " bytes";
  }
}

TEST(NoiseTransport, InPlaceDecryptionTakesWholeMessagesOnly) {
  Pipe p;
  const Bytes plain = pattern(kMaxPlaintext + 100);
  Bytes wire = *p.enc.encrypt(plain);  // a full message, then one of 100 bytes
  Bytes got;
  // Offered a growing prefix, the decryptor takes each message once it is
  // all there, and never part of one.
  size_t taken = 0;
  for (size_t end : {size_t(1), size_t(2), kMaxMessage + 1, kMaxMessage + 2, wire.size() - 1, wire.size()}) {
    std::span<uint8_t> in(wire.data() + taken, end - taken);
    while (true) {
      auto m = p.dec.decryptInPlace(in);
      ASSERT_TRUE(m) << m.error().message;
      if (!*m) break;
      got.insert(got.end(), (*m)->begin(), (*m)->end());
    }
    taken = size_t(in.data() - wire.data());
  }
  EXPECT_EQ(got, plain);
  EXPECT_EQ(taken, wire.size());
  // A forged message fails, and so does every later call.
  Pipe q;
  Bytes bad = *q.enc.encrypt(asBytes("abc"));
  bad[3] ^= 1;
  std::span<uint8_t> in(bad);
  EXPECT_FALSE(q.dec.decryptInPlace(in));
  Bytes good = *q.enc.encrypt(asBytes("def"));
  std::span<uint8_t> next(good);
  EXPECT_FALSE(q.dec.decryptInPlace(next));
}
