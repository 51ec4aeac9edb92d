// The packet size a connection may use: what probes confirm, tried from
// the largest size down, and nothing unconfirmed.
#include <gtest/gtest.h>

#include "p2p/transport/quic/packet_size_probe.h"

namespace p2p::quic {
namespace {

enum class Fate { Acked, Lost };

TEST(PacketSizeProbe, UsesOnlyWhatAProbeConfirmed) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    size_t limit;
    std::vector<Fate> fates;        // of the probes, in the order sent
    std::vector<size_t> probed;     // the sizes probed, in order
    size_t confirmed;
  };
  const std::vector<Case> cases = {
      {"the largest size gets through", {8952, 65488, 16384}, 65488, {Fate::Acked}, {65488}, 65488},
      {"sizes above the limit are never tried", {65488, 16384, 8952}, 20000, {Fate::Acked}, {16384}, 16384},
      {"a size is given up after its tries, the next one works",
       {65488, 16384},
       65488,
       {Fate::Lost, Fate::Lost, Fate::Lost, Fate::Acked},
       {65488, 65488, 65488, 16384},
       16384},
      {"one loss is retried, not taken as the answer", {65488, 16384}, 65488, {Fate::Lost, Fate::Acked}, {65488, 65488},
       65488},
      {"every size lost: the minimum stays",
       {16384, 8952},
       65488,
       {Fate::Lost, Fate::Lost, Fate::Lost, Fate::Lost, Fate::Lost, Fate::Lost},
       {16384, 16384, 16384, 8952, 8952, 8952},
       PacketSizeProbe::kMinimum},
      {"no size above the minimum: nothing to probe", {1200, 1000}, 65488, {}, {}, PacketSizeProbe::kMinimum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketSizeProbe p(c.sizes, c.limit);
    EXPECT_EQ(p.confirmed(), PacketSizeProbe::kMinimum) << "nothing is confirmed before a probe";
    std::vector<size_t> probed;
    uint64_t id = 10;
    for (Fate f : c.fates) {
      auto size = p.next();
      ASSERT_TRUE(size) << "a probe was due";
      probed.push_back(*size);
      p.sent(id, *size);
      EXPECT_FALSE(p.next()) << "one probe at a time";
      if (f == Fate::Acked) p.acknowledged(id);
      else p.lost(id);
      ++id;
    }
    EXPECT_EQ(probed, c.probed);
    EXPECT_EQ(p.confirmed(), c.confirmed);
    EXPECT_FALSE(p.next()) << "done probing";
  }
}

TEST(PacketSizeProbe, AnswersForOtherDatagramsChangeNothing) {
  PacketSizeProbe p({16384}, 65488);
  p.sent(5, 16384);
  p.acknowledged(4);
  p.lost(6);
  EXPECT_EQ(p.confirmed(), PacketSizeProbe::kMinimum);
  EXPECT_FALSE(p.next()) << "the probe is still out";
  p.acknowledged(5);
  EXPECT_EQ(p.confirmed(), 16384u);
  // A late acknowledgement of a probe once declared lost is not counted
  // twice, and a late loss report does not undo a confirmation.
  p.lost(5);
  EXPECT_EQ(p.confirmed(), 16384u);
}

TEST(PacketSizeProbe, ADefaultProbeNeverProbes) {
  PacketSizeProbe p;
  EXPECT_FALSE(p.next());
  EXPECT_EQ(p.confirmed(), PacketSizeProbe::kMinimum);
}

}  // namespace
}  // namespace p2p::quic
